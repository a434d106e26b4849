// The Finder of the simulated Mac: /System/Library/CoreServices/Finder.app. Launch Services
// sends it folders to open ({"op":"openURLs"} with file URLs) and items to reveal
// ({"op":"reveal","paths":[…]}): a window on the folder with the items selected, one window per
// folder. `Finder --reveal PATH…` or `Finder FOLDER…` run by hand hand theirs to a running Finder.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "macsim/workspace/finder/finder_window.h"
#include "foundation/json.h"
#include "macsim/workspace/launch_services.h"
#include "macsim/workspace/ui/standin.h"
#include "macsim/workspace/url.h"

namespace {

using macsim::finder::FinderWindow;

class Finder {
 public:
  void reveal(const QString& path) {
    const auto target = macsim::finder::revealTarget(path);
    FinderWindow* window = windowFor(target.folder);
    window->select({target.name});
  }
  void openFolder(const QString& folder) { windowFor(QDir::cleanPath(folder)); }

  std::map<QString, QRect> selections() const {
    std::map<QString, QRect> out;
    for (const auto& [folder, window] : windows_)
      if (window && window->isVisible()) out["finderSelection:" + folder] = window->selectionOnScreen();
    return out;
  }

 private:
  FinderWindow* windowFor(const QString& folder) {
    auto& slot = windows_[folder];
    if (!slot) {
      slot = new FinderWindow(folder);
      slot->setAttribute(Qt::WA_DeleteOnClose);
      // Each new window a little below and right of the last, as the Finder cascades them.
      const int offset = static_cast<int>(windows_.size() - 1) % 8 * 24;
      if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        slot->move(area.x() + 40 + offset, area.y() + area.height() - slot->height() - 40 - offset);
      }
    }
    slot->show();
    slot->raise();
    slot->activateWindow();
    return slot;
  }
  std::map<QString, QPointer<FinderWindow>> windows_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Finder");
  QApplication::setQuitOnLastWindowClosed(true);

  QStringList reveal, folders;
  const QStringList args = QApplication::arguments().mid(1);
  for (qsizetype i = 0; i < args.size(); ++i) {
    if (args[i] == "--reveal" && i + 1 < args.size()) {
      reveal << QFileInfo(args[++i]).absoluteFilePath();
    } else if (!args[i].startsWith("-")) {
      folders << QFileInfo(args[i]).absoluteFilePath();
    } else {
      std::fputs("usage: Finder [--reveal PATH]... [FOLDER]...\n", stderr);
      return 64;
    }
  }

  bool handedOver = false;
  QString error;
  QStringList urls;
  for (const QString& folder : folders) urls << QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded);
  foundation::Json handOver = macsim::standin::ChannelListener::handOverOf(urls);
  if (!reveal.isEmpty()) {
    std::vector<std::string> paths;
    for (const QString& path : reveal) paths.push_back(path.toStdString());
    handOver = foundation::Json{{"op", "reveal"}, {"paths", paths}};
  }
  auto channel = macsim::standin::ChannelListener::claim(macsim::workspace::finderIdentifier, handOver, handedOver, error);
  if (handedOver) return 0;
  if (!channel) std::fprintf(stderr, "Finder: Launch Services cannot reach it: %s\n", qPrintable(error));

  Finder finder;
  if (channel) {
    QObject::connect(channel.get(), &macsim::standin::ChannelListener::urlsOpened, &app, [&finder](const QStringList& urls) {
      for (const QString& url : urls)
        if (const auto path = macsim::workspace::filePathOfURL(url.toStdString())) finder.openFolder(QString::fromStdString(*path));
    });
    channel->otherRequests = [&finder](const foundation::Json& request) -> std::optional<foundation::Json> {
      if (foundation::stringMember(request, "op") != "reveal") return std::nullopt;
      const auto paths = request.find("paths");
      if (paths == request.end() || !paths->is_array() || paths->empty())
        return foundation::Json{{"ok", false}, {"error", "reveal needs a non-empty array \"paths\""}};
      QStringList list;
      for (const auto& path : *paths) {
        if (!path.is_string() || path.get<std::string>().empty() || path.get<std::string>()[0] != '/')
          return foundation::Json{{"ok", false}, {"error", "every path must be absolute"}};
        list << QString::fromStdString(path.get<std::string>());
      }
      // After the answer, on the main loop.
      QTimer::singleShot(0, qApp, [&finder, list] {
        for (const QString& path : list) finder.reveal(path);
      });
      return foundation::Json{{"ok", true}};
    };
  }
  for (const QString& folder : folders) finder.openFolder(folder);
  for (const QString& path : reveal) finder.reveal(path);

  macsim::standin::UiMap map;
  map.extra = [&finder] { return finder.selections(); };
  // Launched for a request that comes next: wait for it with no window up, a while.
  if (folders.isEmpty() && reveal.isEmpty())
    QTimer::singleShot(30000, &app, [] {
      if (QApplication::topLevelWidgets().isEmpty() ||
          std::none_of(QApplication::topLevelWidgets().begin(), QApplication::topLevelWidgets().end(),
                       [](QWidget* w) { return w->isVisible(); }))
        QApplication::quit();
    });
  return app.exec();
}
