// The file viewer of the simulated Mac, as Console (.log files) and as TextEdit (text): the same
// program in both bundles, named and reached as the bundle it runs from. Launch Services sends it
// file URLs to open; each file gets a window (an open one comes forward).
#include <unistd.h>

#include <QApplication>
#include <QFileInfo>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <map>

#include "macsim/bundle/info_plist.h"
#include "macsim/bundle/location.h"
#include "macsim/workspace/ui/standin.h"
#include "macsim/workspace/url.h"
#include "macsim/workspace/viewer/viewer_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const auto bundlePath = macsim::bundle::mainBundlePath(argv[0]);
  const auto bundle = bundlePath ? macsim::bundle::readBundleInfo(*bundlePath)
                                 : foundation::Result<macsim::bundle::BundleInfo>(foundation::fail("no bundle"));
  if (!bundle.ok()) {
    std::fprintf(stderr, "viewer: not run from its application bundle\n");
    return 1;
  }
  QApplication::setApplicationName(QString::fromStdString(bundle->name));
  QApplication::setQuitOnLastWindowClosed(true);
  const bool follow = bundle->identifier == "com.apple.Console";

  QStringList urls;
  for (const QString& argument : QApplication::arguments().mid(1))
    urls << QUrl::fromLocalFile(QFileInfo(argument).absoluteFilePath()).toString(QUrl::FullyEncoded);
  bool handedOver = false;
  QString error;
  auto channel = macsim::standin::ChannelListener::claim(QString::fromStdString(bundle->identifier),
                                                         macsim::standin::ChannelListener::handOverOf(urls),
                                                         handedOver, error);
  if (handedOver) return 0;
  if (!channel) std::fprintf(stderr, "%s: Launch Services cannot reach it: %s\n", bundle->name.c_str(), qPrintable(error));

  std::map<QString, QPointer<macsim::viewer::ViewerWindow>> windows;
  const auto open = [&](const QStringList& list) {
    for (const QString& url : list) {
      const auto path = macsim::workspace::filePathOfURL(url.toStdString());
      if (!path) continue;
      const QString file = QString::fromStdString(*path);
      auto& window = windows[file];
      if (!window) {
        window = new macsim::viewer::ViewerWindow(file, follow);
        window->setAttribute(Qt::WA_DeleteOnClose);
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
          const QRect area = screen->availableGeometry();
          const int offset = static_cast<int>(windows.size() - 1) % 8 * 24;
          window->move(area.x() + area.width() - window->width() - 60 - offset, area.y() + 60 + offset);
        }
      }
      window->reload();
      window->show();
      window->raise();
      window->activateWindow();
    }
  };
  if (channel) {
    QObject::connect(channel.get(), &macsim::standin::ChannelListener::urlsOpened, &app, open);
    QObject::connect(channel.get(), &macsim::standin::ChannelListener::activated, &app, [&windows] {
      for (auto& [file, window] : windows)
        if (window) window->raise();
    });
  }
  open(urls);
  macsim::standin::UiMap map;
  // Launched for a request that comes next: wait for it with no window up, a while.
  if (urls.isEmpty())
    QTimer::singleShot(30000, &app, [] {
      const auto widgets = QApplication::topLevelWidgets();
      if (std::none_of(widgets.begin(), widgets.end(), [](QWidget* w) { return w->isVisible(); })) QApplication::quit();
    });
  return app.exec();
}
