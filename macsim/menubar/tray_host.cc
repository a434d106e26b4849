// /usr/libexec/macsim/menubar-tray: the menu bar's status items on an X tray, as a desktop's
// panel shows them: every item the StatusNotifierWatcher lists is shown on the display's X tray
// with its icon and tooltip, and a click of either button on it is sent to the item as
// Activate(x, y), which is how a desktop asks an application to open its menu. An application
// whose status item Qt exports over D-Bus (where macsim-menubar reads it) is so also seen and
// used on a plain X display with a tray.
//
//   menubar-tray              (DBUS_SESSION_BUS_ADDRESS and DISPLAY set) runs until killed;
//                             prints "ready" once it follows the watcher, then "geometry X Y
//                             WIDTH HEIGHT" whenever the newest item's icon appears or moves on
//                             the tray
//   menubar-tray --has-tray   exit status 0 when the display has an X tray (the owner of the
//                             selection _NET_SYSTEM_TRAY_S<screen>), 1 when it has none
#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QSet>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "macsim/menubar/status_item_types.h"

namespace {

constexpr auto itemInterface = "org.kde.StatusNotifierItem";

QVariant property(QDBusConnection& bus, const QString& service, const QString& path, const QString& interface,
                  const char* name) {
  QDBusMessage call = QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Get");
  call << interface << QString(name);
  const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments().first().value<QDBusVariant>().variant();
}

// The tallest of the item's pixmaps (they keep the icon's proportions), as an image.
QImage iconImage(const QVariant& value) {
  if (!value.canConvert<QDBusArgument>()) return {};
  QList<sni::Pixmap> pixmaps;
  value.value<QDBusArgument>() >> pixmaps;
  const auto best = std::max_element(pixmaps.begin(), pixmaps.end(),
                                     [](const sni::Pixmap& a, const sni::Pixmap& b) { return a.height < b.height; });
  if (best == pixmaps.end() || best->width <= 0 || best->height <= 0 ||
      best->bytes.size() != qsizetype(best->width) * best->height * 4)
    return {};
  QImage image(best->width, best->height, QImage::Format_ARGB32);
  const auto* source = reinterpret_cast<const uchar*>(best->bytes.constData());
  for (int y = 0; y < best->height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < best->width; ++x) line[x] = qFromBigEndian<quint32>(source + 4 * (y * best->width + x));
  }
  return image;
}

QString toolTipText(const QVariant& value) {
  if (!value.canConvert<QDBusArgument>()) return {};
  sni::ToolTip tip;
  value.value<QDBusArgument>() >> tip;
  return tip.text.isEmpty() ? tip.title : tip.title + '\n' + tip.text;
}

// One status item, shown on the X tray.
struct Entry {
  QString service, path;
  QSystemTrayIcon tray;
  QPointer<QWidget> window;  // the tray icon's own X window, once shown
  QImage image;
  QString toolTip;
};

class Host {
 public:
  explicit Host(QDBusConnection bus) : bus_(std::move(bus)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { sync(); });
    timer_.start(500);
    sync();
  }

 private:
  void sync() {
    const QStringList items = property(bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                       "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")
                                  .toStringList();
    for (auto it = entries_.begin(); it != entries_.end();)
      it = items.contains(it->first) ? std::next(it) : entries_.erase(it);
    for (const QString& item : items) {
      auto& entry = entries_[item];
      if (!entry) entry = makeEntry(item);
      refresh(*entry);
    }
    reportGeometry(items.isEmpty() ? nullptr : entries_[items.last()].get());
  }

  std::unique_ptr<Entry> makeEntry(const QString& item) {
    auto entry = std::make_unique<Entry>();
    // "SERVICE/PATH", or a bare service whose item is at the usual path.
    const qsizetype slash = item.indexOf('/');
    entry->service = slash < 0 ? item : item.left(slash);
    entry->path = slash < 0 ? QString("/StatusNotifierItem") : item.mid(slash);
    Entry* raw = entry.get();
    QObject::connect(&entry->tray, &QSystemTrayIcon::activated, [this, raw](QSystemTrayIcon::ActivationReason reason) {
      // Either button opens the item's menu, as in a menu bar; the middle one is its secondary action.
      const QPoint at = QCursor::pos();
      QDBusMessage call = QDBusMessage::createMethodCall(
          raw->service, raw->path, itemInterface,
          reason == QSystemTrayIcon::MiddleClick ? "SecondaryActivate" : "Activate");
      call << at.x() << at.y();
      bus_.asyncCall(call);
    });
    return entry;
  }

  void refresh(Entry& entry) {
    const QImage image = iconImage(property(bus_, entry.service, entry.path, itemInterface, "IconPixmap"));
    const QString toolTip = toolTipText(property(bus_, entry.service, entry.path, itemInterface, "ToolTip"));
    if (toolTip != entry.toolTip) {
      entry.toolTip = toolTip;
      entry.tray.setToolTip(toolTip);
    }
    if (image.isNull() || image == entry.image) return;
    entry.image = image;
    entry.tray.setIcon(QIcon(QPixmap::fromImage(image)));
    if (!entry.tray.isVisible()) {
      const QWidgetList before = QApplication::topLevelWidgets();
      entry.tray.show();
      for (QWidget* window : QApplication::topLevelWidgets())
        if (!before.contains(window) && window->objectName() == QLatin1String("QSystemTrayIconSys")) entry.window = window;
    }
    widen(entry);
  }

  // An X tray gives each icon a square; the icon's window asks for the image's proportions at the
  // tray's height instead, so that a title drawn into the image keeps its width.
  static void widen(Entry& entry) {
    if (!entry.window || entry.image.height() <= 0) return;
    const int height = std::max(entry.window->height(), 22);
    const int width = std::max(height, entry.image.width() * height / entry.image.height());
    entry.window->setMinimumSize(width, height);
    entry.window->resize(width, height);
  }

  void reportGeometry(Entry* newest) {
    // Only once the tray has taken the icon in and shows it on a screen (while the tray lays
    // its icons out, Qt may answer a place off every screen).
    const bool shown = newest && newest->window && newest->window->windowHandle() &&
                       newest->window->windowHandle()->isExposed();
    const QRect geometry = shown ? newest->tray.geometry() : QRect();
    if (geometry == reported_ || !geometry.isValid() || !QGuiApplication::screenAt(geometry.center())) return;
    reported_ = geometry;
    std::printf("geometry %d %d %d %d\n", geometry.x(), geometry.y(), geometry.width(), geometry.height());
    std::fflush(stdout);
  }

  QDBusConnection bus_;
  QTimer timer_;
  std::map<QString, std::unique_ptr<Entry>> entries_;
  QRect reported_;
};

}  // namespace

int main(int argc, char** argv) {
  const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  // Qt would export this program's own tray icons over the session bus when a host is there (and
  // here the host is this program): they must go to the X tray, so Qt gets no session bus.
  qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  const QStringList args = QApplication::arguments();
  if (args.size() == 2 && args[1] == "--has-tray") return QSystemTrayIcon::isSystemTrayAvailable() ? 0 : 1;
  if (args.size() != 1 || address.isEmpty()) {
    std::fputs("usage: menubar-tray (with DBUS_SESSION_BUS_ADDRESS and DISPLAY set) | menubar-tray --has-tray\n", stderr);
    return 64;
  }
  sni::registerTypes();

  QDBusConnection bus = QDBusConnection::connectToBus(QString::fromUtf8(address), "items");
  if (!bus.isConnected()) {
    std::fprintf(stderr, "menubar-tray: cannot reach the session bus: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  // A host announces itself under a name of its own.
  const QString hostName = QString("org.kde.StatusNotifierHost-%1").arg(::getpid());
  bus.registerService(hostName);
  QDBusMessage announce = QDBusMessage::createMethodCall("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                                         "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierHost");
  announce << hostName;
  bus.call(announce, QDBus::Block, 2000);

  Host host(bus);
  std::printf("ready\n");
  std::fflush(stdout);
  return application.exec();
}
