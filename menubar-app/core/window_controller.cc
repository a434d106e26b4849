#include "menubar-app/core/window_controller.h"

#include <QEvent>
#include <QKeyEvent>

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

void WindowController::setKeyEquivalents(QPushButton* returnButton, QPushButton* escapeButton) {
  if (returnButton_) returnButton_->setDefault(false);
  returnButton_ = returnButton;
  escapeButton_ = escapeButton;
  // Drawn as the default button.
  if (returnButton_) returnButton_->setDefault(true);
}

void WindowController::bringForward() {
  window_->raise();
  window_->activateWindow();
}

bool WindowController::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_.get()) return false;
  // A window that is not open (never shown, or closed already) has nothing to close.
  if (event->type() == QEvent::Close && window_->isVisible()) windowWillClose();
  // Key presses reach the window when no widget in it took them (a text field leaves Return and
  // Escape alone).
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool plain = (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    QPushButton* button = nullptr;
    if (plain && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) button = returnButton_;
    if (plain && key->key() == Qt::Key_Escape) button = escapeButton_;
    if (button != nullptr) {
      if (button->isVisible() && button->isEnabled()) button->click();
      return true;
    }
  }
  return false;
}

}  // namespace core
