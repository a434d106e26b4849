// The floor of the whole-process comparison: the smallest Qt 6 tray application there is, an
// icon and a one-item menu, built and run as the menu-bar application is.
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QImage image(36, 36, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter(&image).fillRect(6, 6, 24, 24, Qt::black);
  QSystemTrayIcon tray(QIcon(QPixmap::fromImage(image)));
  QMenu menu;
  menu.addAction("Quit", &application, &QCoreApplication::quit);
  tray.setContextMenu(&menu);
  tray.show();
  return application.exec();
}
