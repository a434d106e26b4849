// The approval window offscreen, driven by its widgets' names, and the controller's side of it
// (showSetup, the start-up check, the refresh after it closes) on fakes of every port.
#include "menubar-app/onboarding/approval_window.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "foundation/testing/testing.h"
#include "menubar-app/core/menu_controller.h"
#include "menubar-app/platform/fakes/fakes.h"

using onboarding::SetupWindowController;
using platform::RegistrationState;

namespace {

void settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QStringList labels(const QWidget* window) {
  QStringList texts;
  for (const auto* label : window->findChildren<QLabel*>())
    if (label->isVisible() && !label->text().isEmpty()) texts << label->text();
  return texts;
}

class ApprovalWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((dir / "Applications").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(installed.c_str(), 0755), 0);
    fake.services.app->state = RegistrationState::enabled;
    fake.services.supervisor->state = RegistrationState::requiresApproval;
  }

  std::unique_ptr<SetupWindowController> open() {
    auto window = std::make_unique<SetupWindowController>(
        core::WindowContext{fake.ports(), core::pathsUnder(dir.path(), installed), {}}, *fake.services.supervisor);
    window->onClose = [this] { ++closes; };
    window->window()->show();
    settle();
    return window;
  }

  std::unique_ptr<core::MenuController> controller() {
    auto made = std::make_unique<core::MenuController>(
        core::pathsUnder(dir.path(), installed),
        core::Process{installed, {installed + "/Contents/MacOS/Vesprin Server"}, ::getuid()}, fake.ports(), std::nullopt);
    made->after = [this](std::chrono::milliseconds delay, std::function<void()> step) {
      scheduled.emplace_back(delay, std::move(step));
    };
    return made;
  }

  vesprin_testing::TempDir dir{"vesprin-approval"};
  const std::string installed = dir / "Applications/Vesprin Server.app";
  fakes::FakePorts fake;
  int closes = 0;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled;
};

}  // namespace

TEST_F(ApprovalWindow, TheRequestAndReturnOpensTheLoginItems) {
  auto window = open();
  EXPECT_EQ(window->window()->windowTitle(), "Allow Vesprin Server");
  EXPECT_EQ(window->window()->width(), 440);
  EXPECT_EQ(labels(window->window()),
            (QStringList{"Allow Vesprin Server to run",
                         "Vesprin Server runs a background service that keeps this Mac connected to Vesprin and runs "
                         "agent sessions as separate hidden users. macOS asks you to allow it once.",
                         "In System Settings \u203A General \u203A Login Items & Extensions, turn on Vesprin Server under "
                         "\u201CAllow in the Background\u201D, then enter your password if macOS asks."}));
  EXPECT_EQ(window->window()->findChild<QLabel*>("title")->font().pixelSize(), 18);
  ASSERT_TRUE(window->poll);
  EXPECT_TRUE(window->poll->isActive());
  EXPECT_EQ(window->poll->interval(), 1000);

  QTest::keyClick(window->window(), Qt::Key_Return);
  EXPECT_EQ(fake.services.loginItemsSettingsOpened, 1);
  QTest::mouseClick(window->window()->findChild<QPushButton*>("openLoginItemsButton"), Qt::LeftButton);
  EXPECT_EQ(fake.services.loginItemsSettingsOpened, 2);
  EXPECT_EQ(closes, 0);
}

TEST_F(ApprovalWindow, TheFirstTickThatReadsEnabledShowsTheSuccessForGood) {
  auto window = open();
  const int height = window->window()->height();
  window->tick();
  EXPECT_FALSE(window->done);
  EXPECT_EQ(labels(window->window()).front(), "Allow Vesprin Server to run");

  fake.events.clear();
  fake.services.supervisor->state = RegistrationState::enabled;
  window->tick();
  settle();
  EXPECT_TRUE(window->done);
  EXPECT_FALSE(window->poll->isActive());
  EXPECT_EQ(labels(window->window()),
            (QStringList{"Vesprin Server is running", "You can close System Settings. Next, pair this Mac with Vesprin."}));
  auto* mark = window->window()->findChild<QLabel*>("allowedMark");
  ASSERT_NE(mark, nullptr);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(mark)->text(QAccessible::Name), "Allowed");
  EXPECT_EQ(window->window()->width(), 440);
  EXPECT_NE(window->window()->height(), height);
  EXPECT_EQ(fake.events.all(), (std::vector<std::string>{"status supervisor: enabled", "activate"}));

  // The state changes again: nothing reads it any more.
  fake.events.clear();
  fake.services.supervisor->state = RegistrationState::requiresApproval;
  window->tick();
  EXPECT_TRUE(fake.events.all().empty());
  EXPECT_EQ(labels(window->window()).front(), "Vesprin Server is running");

  // Return is Done now.
  QTest::keyClick(window->window(), Qt::Key_Return);
  EXPECT_FALSE(window->window()->isVisible());
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(fake.services.loginItemsSettingsOpened, 0);
}

TEST_F(ApprovalWindow, LaterAndTheCloseButtonStopTheWatchAndReportOnce) {
  for (const bool later : {true, false}) {
    closes = 0;
    auto window = open();
    if (later) {
      QTest::mouseClick(window->window()->findChild<QPushButton*>("laterButton"), Qt::LeftButton);
    } else {
      window->window()->close();
    }
    EXPECT_FALSE(window->poll->isActive());
    EXPECT_EQ(closes, 1);
    window->window()->close();
    EXPECT_EQ(closes, 1);
  }
}

TEST_F(ApprovalWindow, ShowSetupKeepsOneWindowAndRefreshesTwoSecondsAfterItCloses) {
  auto menu = controller();
  menu->showSetup();
  ASSERT_TRUE(menu->setupWindow);
  auto* first = menu->setupWindow.get();
  EXPECT_TRUE(first->window()->isVisible());
  menu->showSetup();
  EXPECT_EQ(menu->setupWindow.get(), first);

  first->closeWindow();
  EXPECT_FALSE(menu->setupWindow);
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].first, std::chrono::milliseconds(2000));
  // The refresh, when it comes, reads the status anew.
  fake.events.clear();
  scheduled[0].second();
  const auto all = fake.events.all();
  EXPECT_NE(std::find(all.begin(), all.end(), "status supervisor: requiresApproval"), all.end());
  EXPECT_EQ(menu->shownItems().front().title, "Vesprin Server needs your OK to run");
  settle();
}

TEST_F(ApprovalWindow, TheStartUpCheckOpensItAfterTheFirstRefreshWhenApprovalIsNeeded) {
  for (const auto state : {RegistrationState::requiresApproval, RegistrationState::enabled}) {
    fake.services.supervisor->state = state;
    auto menu = controller();
    menu->start();
    EXPECT_FALSE(menu->setupWindow);  // queued
    EXPECT_FALSE(menu->shownItems().empty());
    settle();
    EXPECT_EQ(static_cast<bool>(menu->setupWindow), state == RegistrationState::requiresApproval);
  }
}
