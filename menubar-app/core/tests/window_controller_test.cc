// How windows are held: a window that closes or is replaced leaves no dangling pointer and
// runs no stale callback (with a stand-in window; the controller's own fields are tried in
// menu_controller_test.cc).
#include "menubar-app/core/window_controller.h"

#include <QCoreApplication>
#include <QPointer>

#include <gtest/gtest.h>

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
