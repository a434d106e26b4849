// A menu controller on fakes of every port, with its files under a temporary directory laid
// out as the Mac has them and the installed copy in its Applications; for the tests of the
// controller and of the features and windows it runs. Widgets offscreen.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/testing/testing.h"
#include "menubar-app/core/menu_controller.h"
#include "menubar-app/core/window_context.h"
#include "menubar-app/platform/fakes/fakes.h"

namespace core_testing {

// Runs the event loop for `ms` milliseconds.
inline void spin(int ms = 50) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((dir / "Applications").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(installed.c_str(), 0755), 0);
    services.app->state = platform::RegistrationState::enabled;
    services.supervisor->state = platform::RegistrationState::enabled;
  }

  std::unique_ptr<core::MenuController> make(const std::string& bundle, std::vector<std::string> switches = {},
                                             std::optional<QImage> icon = std::nullopt) {
    std::vector<std::string> arguments{bundle + "/Contents/MacOS/Vesprin Server"};
    arguments.insert(arguments.end(), switches.begin(), switches.end());
    return std::make_unique<core::MenuController>(core::pathsUnder(dir.path(), bundle),
                                                  core::Process{bundle, arguments, ::getuid()}, ports(), std::move(icon));
  }

  platform::Ports ports() {
    return platform::Ports{&scripts,     &services, &workspace,  &alerts,             &log, &defaults,
                           &application, &urls,     &pasteboard, &temporaryDirectory, &os,  &windows,
                           &updates};
  }
  // What a window made by hand works with: the ports, the installed copy's paths, no icon.
  core::WindowContext windowContext() { return core::WindowContext{ports(), core::pathsUnder(dir.path(), installed), {}}; }

  vesprin_testing::TempDir dir{"vesprin-controller"};
  const std::string installed = dir / "Applications/Vesprin Server.app";
  fakes::Events events;
  fakes::FakeScriptExecution scripts{events};
  fakes::FakeServiceManagement services{events};
  fakes::FakeWorkspace workspace{events};
  fakes::FakeAlerts alerts{events};
  fakes::FakeSystemLog log{events};
  fakes::FakeUserDefaults defaults;
  fakes::FakeApplication application{events};
  fakes::FakeUrlReception urls{events};
  fakes::FakePasteboard pasteboard;
  fakes::FakeTemporaryDirectory temporaryDirectory{dir / ""};
  fakes::FakeOsVersion os;
  fakes::FakeWindowList windows{events};
  fakes::FakeSoftwareUpdate updates{events};
};

}  // namespace core_testing
