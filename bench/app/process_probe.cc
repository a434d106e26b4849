// Runs one tray application and measures it as a person's desktop sees it, on the session bus:
//   process_probe start PROGRAM          milliseconds from the spawn until its status item's menu
//                                        has items over D-Bus (com.canonical.dbusmenu GetLayout)
//   process_probe idle SECONDS PROGRAM   after the first menu and a settling pause: its resident
//                                        memory, then its wake-ups (context switches of all its
//                                        threads) in each second of SECONDS
// Prints one JSON object; the program is ended (it is this probe's child) before the probe exits.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cstdio>
#include <string>

extern char** environ;

namespace {

bool menuShown() {
  QDBusInterface watcher("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher");
  const QStringList items = watcher.property("RegisteredStatusNotifierItems").toStringList();
  if (items.isEmpty()) return false;
  const QString service = items.last().section('/', 0, 0);
  QDBusMessage get = QDBusMessage::createMethodCall(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get");
  get << QString("org.kde.StatusNotifierItem") << QString("Menu");
  const QDBusMessage path = QDBusConnection::sessionBus().call(get, QDBus::Block, 1000);
  if (path.type() != QDBusMessage::ReplyMessage || path.arguments().isEmpty()) return false;
  const QString menu = path.arguments().first().value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
  if (menu.isEmpty() || menu == "/NO_DBUSMENU") return false;
  QDBusMessage layout = QDBusMessage::createMethodCall(service, menu, "com.canonical.dbusmenu", "GetLayout");
  layout << 0 << -1 << QStringList();
  const QDBusMessage reply = QDBusConnection::sessionBus().call(layout, QDBus::Block, 1000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return false;
  // The layout's root has children once the menu has items: more than the bare root's bytes.
  const QDBusArgument root = reply.arguments().at(1).value<QDBusArgument>();
  int id = 0;
  QVariantMap properties;
  root.beginStructure();
  root >> id >> properties;
  root.beginArray();
  const bool any = !root.atEnd();
  while (!root.atEnd()) {
    QDBusVariant child;
    root >> child;
  }
  root.endArray();
  root.endStructure();
  return any;
}

long long switchesOf(pid_t pid) {
  long long total = 0;
  const QDir tasks(QString("/proc/%1/task").arg(pid));
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile status(tasks.filePath(task) + "/status");
    if (!status.open(QIODevice::ReadOnly)) continue;
    for (const QByteArray& line : status.readAll().split('\n'))
      if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
        total += line.split(':').last().trimmed().toLongLong();
  }
  return total;
}

long long residentKiB(pid_t pid) {
  QFile status(QString("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const QStringList args = application.arguments();
  const bool idle = args.value(1) == "idle";
  if (!((args.value(1) == "start" && args.size() == 3) || (idle && args.size() == 4))) {
    std::fputs("usage: process_probe start PROGRAM | idle SECONDS PROGRAM\n", stderr);
    return 64;
  }
  std::string program = args.last().toStdString();
  char* childArgv[] = {program.data(), nullptr};
  QElapsedTimer clock;
  clock.start();
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, childArgv, environ) != 0) return 1;
  const auto end = [pid](int code) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return code;
  };
  while (!menuShown()) {
    if (clock.elapsed() > 30000) return end(1);
    QThread::usleep(2000);
  }
  const double startMs = clock.nsecsElapsed() / 1e6;
  if (!idle) {
    std::printf("{\"startToMenuMs\":%.1f}\n", startMs);
    return end(0);
  }
  // Settled: start-up's work is done, the updater's first check (10 seconds after the start)
  // and the end of its connection (the server keeps it 5 seconds) included.
  QThread::sleep(20);
  const long long rss = residentKiB(pid);
  const int seconds = args[2].toInt();
  std::string perSecond;
  long long previous = switchesOf(pid);
  for (int s = 0; s < seconds; ++s) {
    QThread::sleep(1);
    const long long now = switchesOf(pid);
    if (!perSecond.empty()) perSecond += ',';
    perSecond += std::to_string(now - previous);
    previous = now;
  }
  std::printf("{\"startToMenuMs\":%.1f,\"residentKiB\":%lld,\"wakeupsPerSecond\":[%s]}\n", startMs, rss,
              perSecond.c_str());
  return end(0);
}
