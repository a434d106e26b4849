// /usr/libexec/macsim/menubar-watcher: the menu bar's StatusNotifierWatcher on the console
// user's session bus (desktops run one; a plain X server has none): it keeps the list of
// registered status items and says a host is there, so that Qt exports a tray icon and its menu
// over D-Bus instead of looking for an X tray.
//   menubar-watcher    runs until killed; prints "ready" once it owns its name
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QStringList>

#include <cstdio>

class Watcher : public QObject {
  Q_OBJECT
 public:
  QStringList items;
  QDBusServiceWatcher owners{QString(), QDBusConnection::sessionBus(), QDBusServiceWatcher::WatchForUnregistration};

  Watcher() {
    connect(&owners, &QDBusServiceWatcher::serviceUnregistered, this, [this](const QString& service) {
      for (int i = items.size() - 1; i >= 0; --i) {
        if (items[i] == service || items[i].startsWith(service + "/")) {
          const QString gone = items.takeAt(i);
          emit itemUnregistered(gone);
        }
      }
    });
  }

 signals:
  void itemRegistered(const QString& item);
  void itemUnregistered(const QString& item);
};

class WatcherAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)

 public:
  explicit WatcherAdaptor(Watcher* watcher) : QDBusAbstractAdaptor(watcher), watcher_(watcher) {
    connect(watcher, &Watcher::itemRegistered, this, &WatcherAdaptor::StatusNotifierItemRegistered);
    connect(watcher, &Watcher::itemUnregistered, this, &WatcherAdaptor::StatusNotifierItemUnregistered);
  }
  QStringList registeredItems() const { return watcher_->items; }
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }

 public slots:
  void RegisterStatusNotifierItem(const QString& serviceOrPath, const QDBusMessage& message) {
    // A bare object path means the caller's own connection.
    const QString item = serviceOrPath.startsWith('/') ? message.service() + serviceOrPath : serviceOrPath;
    if (watcher_->items.contains(item)) return;
    watcher_->items.append(item);
    watcher_->owners.addWatchedService(item.section('/', 0, 0));
    std::printf("registered %s\n", qPrintable(item));
    std::fflush(stdout);
    emit watcher_->itemRegistered(item);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& item);
  void StatusNotifierItemUnregistered(const QString& item);
  void StatusNotifierHostRegistered();

 private:
  Watcher* watcher_;
};

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  auto bus = QDBusConnection::sessionBus();
  Watcher watcher;
  new WatcherAdaptor(&watcher);
  if (!bus.registerObject("/StatusNotifierWatcher", &watcher) ||
      !bus.registerService("org.kde.StatusNotifierWatcher")) {
    std::fprintf(stderr, "menubar-watcher: cannot own org.kde.StatusNotifierWatcher: %s\n",
                 qPrintable(bus.lastError().message()));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return application.exec();
}

#include "watcher.moc"
