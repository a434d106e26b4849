#include "menubar-app/platform/linux/qt_application.h"

#include <QApplication>
#include <QMetaObject>
#include <QWidget>

namespace platform {

void QtApplication::terminate() {
  // Queued, so that a request made before the event loop runs ends it as soon as it starts.
  QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}

void QtApplication::activate() {
  for (auto* window : QApplication::topLevelWidgets()) {
    if (!window->isVisible()) continue;
    window->raise();
    window->activateWindow();
  }
}

}  // namespace platform
