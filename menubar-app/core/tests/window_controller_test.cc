// How windows are held: a window that closes or is replaced leaves no dangling pointer and
// runs no stale callback, with a stand-in window and with the controller's own fields.
#include "menubar-app/core/window_controller.h"

#include <QCoreApplication>
#include <QPointer>

#include <gtest/gtest.h>

#include "foundation/testing/testing.h"
#include "menubar-app/core/menu_controller.h"
#include "menubar-app/platform/fakes/fakes.h"

namespace {

void processEvents() {
  // Deferred deletions run only from the event loop proper.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

// A window that stands in for the application's own: its closing calls its owner back.
class StandInWindow : public core::WindowController {
 public:
  StandInWindow() : WindowController(std::make_unique<QWidget>()) {}
  std::function<void()> onClose;

 private:
  void windowWillClose() override {
    if (onClose) onClose();
  }
};

// Holds one stand-in window as the menu controller holds its windows: the close callback
// holds the owner weakly and lets go of the window.
struct Owner : QObject {
  core::HeldWindow<StandInWindow> window{*this};
  int closes = 0;

  StandInWindow* open() {
    auto made = std::make_unique<StandInWindow>();
    made->onClose = [owner = QPointer<Owner>(this)] {
      if (!owner) return;
      ++owner->closes;
      owner->window.release();
    };
    made->window()->show();
    window.hold(std::move(made));
    return window.get();
  }
};

}  // namespace

TEST(HeldWindow, ClosedByTheUserTheFieldEmptiesAndTheWindowGoesAfterItsOwnClosing) {
  Owner owner;
  QPointer<StandInWindow> window = owner.open();
  ASSERT_TRUE(owner.window);
  window->window()->close();  // as the close button does
  EXPECT_EQ(owner.closes, 1);
  EXPECT_FALSE(owner.window);
  ASSERT_TRUE(window);  // still inside its own closing when the owner let go
  EXPECT_FALSE(window->window()->isVisible());
  processEvents();
  EXPECT_FALSE(window);
}

TEST(HeldWindow, AReplacedWindowClosesWithoutItsCallbackAndTheNewOneStays) {
  Owner owner;
  QPointer<StandInWindow> first = owner.open();
  // As a pairing link replaces the open pairing window.
  StandInWindow* old = owner.window.release();
  ASSERT_EQ(old, first.data());
  old->onClose = nullptr;
  old->close();
  QPointer<StandInWindow> second = owner.open();
  EXPECT_EQ(owner.closes, 0);
  processEvents();
  EXPECT_FALSE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(owner.window.get(), second.data());

  // Holding another in its place lets go of it too.
  owner.window.hold(std::make_unique<StandInWindow>());
  processEvents();
  EXPECT_FALSE(second);
  EXPECT_EQ(owner.closes, 0);
}

TEST(HeldWindow, AWindowLetGoOfGoesWithItsOwnerWhenNoEventLoopRunsAgain) {
  auto owner = std::make_unique<Owner>();
  QPointer<StandInWindow> window = owner->open();
  window->close();
  ASSERT_TRUE(window);
  owner.reset();
  EXPECT_FALSE(window);
}

namespace {

class ControllerWindows : public ::testing::Test {
 protected:
  std::unique_ptr<core::MenuController> make() {
    const std::string installed = dir / "Applications/Vesprin Server.app";
    const platform::Ports ports{&scripts, &services, &workspace, &alerts, &log, &defaults, &application, &urls};
    return std::make_unique<core::MenuController>(
        core::pathsUnder(dir.path(), installed),
        core::Process{installed, {installed + "/Contents/MacOS/Vesprin Server"}, ::getuid()}, ports, std::nullopt);
  }

  vesprin_testing::TempDir dir{"vesprin-windows"};
  fakes::Events events;
  fakes::FakeScriptExecution scripts{events};
  fakes::FakeServiceManagement services{events};
  fakes::FakeWorkspace workspace{events};
  fakes::FakeAlerts alerts{events};
  fakes::FakeSystemLog log{events};
  fakes::FakeUserDefaults defaults;
  fakes::FakeApplication application{events};
  fakes::FakeUrlReception urls{events};
};

}  // namespace

// The controller's window fields, each with its window's own close callback.
TEST_F(ControllerWindows, EachFieldIsPresentExactlyWhileItsWindowIsOpen) {
  auto controller = make();
  int closes = 0;
  bool pairedReported = true;

  auto setup = std::make_unique<onboarding::SetupWindowController>();
  setup->onClose = [&, c = QPointer<core::MenuController>(controller.get())] {
    ++closes;
    if (c) c->setupWindow.release();
  };
  setup->window()->show();
  controller->setupWindow.hold(std::move(setup));

  auto pairing = std::make_unique<Pairing::PairingWindowController>("https://vesprin.example", std::nullopt);
  EXPECT_EQ(pairing->origin, "https://vesprin.example");
  pairing->onClose = [&, c = QPointer<core::MenuController>(controller.get())](bool paired) {
    ++closes;
    pairedReported = paired;
    if (c) c->pairingWindow.release();
  };
  pairing->window()->show();
  controller->pairingWindow.hold(std::move(pairing));

  QPointer<onboarding::SetupWindowController> setupShown = controller->setupWindow.get();
  controller->setupWindow->close();
  EXPECT_FALSE(controller->setupWindow);
  EXPECT_TRUE(controller->pairingWindow);
  controller->pairingWindow->window()->close();
  EXPECT_FALSE(controller->pairingWindow);
  EXPECT_EQ(closes, 2);
  EXPECT_FALSE(pairedReported);
  processEvents();
  EXPECT_FALSE(setupShown);

  // A window still open when the controller goes goes with it, calling nothing back.
  auto access = std::make_unique<onboarding::AccessWindowController>();
  access->onClose = [&] { ++closes; };
  access->window()->show();
  QPointer<onboarding::AccessWindowController> accessShown = access.get();
  controller->accessWindow.hold(std::move(access));
  controller.reset();
  EXPECT_FALSE(accessShown);
  EXPECT_EQ(closes, 2);
}
