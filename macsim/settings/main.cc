// System Settings of the simulated Mac: /System/Applications/System Settings.app. Launch
// Services starts it without arguments and sends it "x-apple.systempreferences:" addresses; a
// person may also start it with one. A second start hands its address to the running instance.
#include <QApplication>
#include <QScreen>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

#include "macsim/settings/settings_window.h"
#include "macsim/workspace/launch_services.h"
#include "macsim/workspace/ui/standin.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The owner name the window list shows (WM_CLASS).
  QApplication::setApplicationName("System Settings");
  QApplication::setQuitOnLastWindowClosed(true);
  QStringList addresses = QApplication::arguments().mid(1);
  for (const QString& address : addresses)
    if (!address.startsWith("x-apple.systempreferences:", Qt::CaseInsensitive)) {
      std::fputs("usage: System Settings [x-apple.systempreferences:ADDRESS]\n", stderr);
      return 64;
    }

  bool handedOver = false;
  QString error;
  auto channel = macsim::standin::ChannelListener::claim(
      macsim::workspace::systemSettingsIdentifier, macsim::standin::ChannelListener::handOverOf(addresses), handedOver,
      error);
  if (handedOver) return 0;
  if (!channel) std::fprintf(stderr, "System Settings: Launch Services cannot reach it: %s\n", qPrintable(error));

  // Stateless, so a change still under way at the end does not outlive anything it uses.
  macsim::settings::RootServiceSettings service;
  macsim::settings::SettingsWindow::Options options;
  if (const char* display = std::getenv("DISPLAY")) options.display = display;
  macsim::settings::SettingsWindow window(service, options);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    window.move(area.x() + (area.width() - window.width()) / 2, area.y() + area.height() / 8);
  }
  for (const QString& address : addresses) window.openAddress(address);
  if (channel) {
    QObject::connect(channel.get(), &macsim::standin::ChannelListener::urlsOpened, &window,
                     [&window](const QStringList& urls) {
                       for (const QString& url : urls) window.openAddress(url);
                     });
    QObject::connect(channel.get(), &macsim::standin::ChannelListener::activated, &window,
                     &macsim::settings::SettingsWindow::bringForward);
  }
  macsim::standin::UiMap map;
  window.show();
  return app.exec();
}
