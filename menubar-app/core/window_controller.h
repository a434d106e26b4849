// How the application keeps its windows: each window belongs to an object that runs it (a
// window controller), and the menu controller holds that object strongly while the window is
// open. A window reaches back to its owner only through a close callback of its own, which
// holds the owner weakly.
#pragma once

#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <memory>

class QEvent;

namespace core {

// A window and the object that runs it. The window is this object's: closing it releases
// nothing, and its closing reaches windowWillClose().
class WindowController : public QObject {
 public:
  explicit WindowController(std::unique_ptr<QWidget> window);
  ~WindowController() override;
  WindowController(const WindowController&) = delete;
  WindowController& operator=(const WindowController&) = delete;

  QWidget* window() const { return window_.get(); }

  // Closes the window as its close button does.
  void close();

  // Brings the window to the front and gives it the keyboard.
  void bringForward();

 protected:
  // The open window is about to close, by its close button, a button of its own or close();
  // once per close. The subclass calls its owner's callback from here.
  virtual void windowWillClose() {}

  // The buttons the Return and Escape keys press anywhere in the window (when the button is
  // shown and enabled), as a window's default and cancel buttons answer them; either may be null.
  void setKeyEquivalents(QPushButton* returnButton, QPushButton* escapeButton);

 private:
  bool eventFilter(QObject* watched, QEvent* event) override;

  std::unique_ptr<QWidget> window_;
  QPointer<QPushButton> returnButton_;
  QPointer<QPushButton> escapeButton_;
};

// A window controller the menu controller holds while its window is open; `owner` is the
// object this field belongs to. Letting go of the window (when it closes, or when another
// replaces it) empties the field at once, but the window controller lives on until control is
// back in the event loop: letting go happens inside the window's own closing, which must not
// find its objects freed. A window let go of never outlives `owner`.
template <typename Controller>
class HeldWindow {
 public:
  explicit HeldWindow(QObject& owner) : owner_(owner) {}
  HeldWindow(const HeldWindow&) = delete;
  HeldWindow& operator=(const HeldWindow&) = delete;

  explicit operator bool() const { return held_ != nullptr; }
  Controller* get() const { return held_.get(); }
  Controller* operator->() const { return held_.get(); }

  // Holds `controller` from now on; one held before is let go of.
  void hold(std::unique_ptr<Controller> controller) {
    release();
    held_ = std::move(controller);
  }

  // Lets go of the window controller held, if any, and returns it; it is deleted once control
  // is back in the event loop, or with `owner`, whichever comes first.
  Controller* release() {
    Controller* controller = held_.release();
    if (controller) {
      controller->setParent(&owner_);
      controller->deleteLater();
    }
    return controller;
  }

 private:
  QObject& owner_;
  std::unique_ptr<Controller> held_;
};

}  // namespace core
