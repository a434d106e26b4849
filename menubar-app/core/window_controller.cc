#include "menubar-app/core/window_controller.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>

namespace core {

WindowController::WindowController(std::unique_ptr<QWidget> window) : window_(std::move(window)) {
  window_->installEventFilter(this);
}

WindowController::~WindowController() {
  // Going away is no closing: nothing is called back.
  window_->removeEventFilter(this);
  window_.reset();
}

void WindowController::close() { window_->close(); }

void WindowController::showCentred() {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = window_->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window_->move(frame.topLeft());
  }
  window_->show();
  bringForward();
}

void WindowController::bringForward() {
  window_->raise();
  window_->activateWindow();
}

bool WindowController::eventFilter(QObject* watched, QEvent* event) {
  // A window that is not open (never shown, or closed already) has nothing to close.
  if (watched == window_.get() && event->type() == QEvent::Close && window_->isVisible()) windowWillClose();
  return false;
}

}  // namespace core
