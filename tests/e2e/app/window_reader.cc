// Reads the windows of the session's applications as a screen reader does, over the
// accessibility bus (AT-SPI, whose address the session bus's org.a11y.Bus gives): a window is
// found by its title among the showing windows of every application, and what it shows is one
// line per showing object that has a name, "ROLE|NAME" ("label|…", "push button|…"), in the
// tree's order. Applications are read only when they expose themselves (Qt programs started
// with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1).
//
//   window_reader ready SECONDS               until the accessibility bus answers
//   window_reader print TITLE                 the lines of the window titled TITLE
//   window_reader wait TITLE SECONDS LINE…    until that window shows each LINE
//   window_reader press TITLE BUTTON          presses (the "Press" action) its push button BUTTON
//   window_reader gone TITLE SECONDS          until no showing window has that title
// Exit status 0 on success, 1 on a failure or a time-out (with the last reading on stderr).
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>
#include <QThread>

#include <cstdio>
#include <optional>
#include <vector>

namespace {

constexpr auto accessibleInterface = "org.a11y.atspi.Accessible";
constexpr int callTimeoutMs = 3000;
// AT-SPI's state bit for an object shown on screen together with all its ancestors.
constexpr int showingBit = 25;

struct Node {
  QString service;
  QString path;
};

std::optional<QDBusConnection> accessibilityBus() {
  QDBusMessage call = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, callTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  QDBusConnection bus = QDBusConnection::connectToBus(reply.arguments().first().toString(), "a11y");
  if (!bus.isConnected()) return std::nullopt;
  return bus;
}

std::optional<QDBusMessage> call(QDBusConnection& bus, const Node& node, const QString& interface,
                                 const QString& method, const QVariantList& arguments = {}) {
  QDBusMessage message = QDBusMessage::createMethodCall(node.service, node.path, interface, method);
  message.setArguments(arguments);
  QDBusMessage reply = bus.call(message, QDBus::Block, callTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage) return std::nullopt;
  return reply;
}

std::vector<Node> children(QDBusConnection& bus, const Node& node) {
  std::vector<Node> out;
  const auto reply = call(bus, node, accessibleInterface, "GetChildren");
  if (!reply || reply->arguments().isEmpty()) return out;
  const QDBusArgument list = reply->arguments().first().value<QDBusArgument>();
  list.beginArray();
  while (!list.atEnd()) {
    Node child;
    QDBusObjectPath path;
    list.beginStructure();
    list >> child.service >> path;
    list.endStructure();
    child.path = path.path();
    out.push_back(child);
  }
  list.endArray();
  return out;
}

QString name(QDBusConnection& bus, const Node& node) {
  const auto reply = call(bus, node, "org.freedesktop.DBus.Properties", "Get", {accessibleInterface, "Name"});
  if (!reply || reply->arguments().isEmpty()) return {};
  return reply->arguments().first().value<QDBusVariant>().variant().toString();
}

QString role(QDBusConnection& bus, const Node& node) {
  const auto reply = call(bus, node, accessibleInterface, "GetRoleName");
  return reply && !reply->arguments().isEmpty() ? reply->arguments().first().toString() : QString();
}

bool showing(QDBusConnection& bus, const Node& node) {
  const auto reply = call(bus, node, accessibleInterface, "GetState");
  if (!reply || reply->arguments().isEmpty()) return false;
  QList<uint> words;
  reply->arguments().first().value<QDBusArgument>() >> words;
  return !words.isEmpty() && (words[0] >> showingBit & 1u) != 0;
}

// The showing windows titled `title`, of every application on the bus.
std::vector<Node> windowsTitled(QDBusConnection& bus, const QString& title) {
  std::vector<Node> out;
  for (const Node& application : children(bus, {"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"}))
    for (const Node& window : children(bus, application))
      if (name(bus, window) == title && showing(bus, window)) out.push_back(window);
  return out;
}

struct Line {
  QString text;
  Node node;
  QString role;
  QString name;
};

void collect(QDBusConnection& bus, const Node& node, std::vector<Line>& lines) {
  for (const Node& child : children(bus, node)) {
    if (!showing(bus, child)) continue;
    const QString childRole = role(bus, child);
    const QString childName = name(bus, child);
    if (!childName.isEmpty()) lines.push_back({childRole + "|" + childName, child, childRole, childName});
    collect(bus, child, lines);
  }
}

// The first showing window titled `title`, read whole; absent when there is none.
std::optional<std::vector<Line>> readWindow(QDBusConnection& bus, const QString& title) {
  const auto windows = windowsTitled(bus, title);
  if (windows.empty()) return std::nullopt;
  std::vector<Line> lines;
  collect(bus, windows.front(), lines);
  return lines;
}

QString text(const std::optional<std::vector<Line>>& lines) {
  if (!lines) return "(no such window)";
  QStringList out;
  for (const auto& line : *lines) out << line.text;
  return out.join('\n');
}

bool press(QDBusConnection& bus, const Node& button) {
  const auto actions = call(bus, button, "org.a11y.atspi.Action", "GetActions");
  if (!actions || actions->arguments().isEmpty()) return false;
  const QDBusArgument list = actions->arguments().first().value<QDBusArgument>();
  int index = 0;
  int pressAt = -1;
  list.beginArray();
  while (!list.atEnd()) {
    QString actionName, description, keys;
    list.beginStructure();
    list >> actionName >> description >> keys;
    list.endStructure();
    if (pressAt < 0 && actionName.compare("Press", Qt::CaseInsensitive) == 0) pressAt = index;
    ++index;
  }
  list.endArray();
  if (pressAt < 0) return false;
  const auto done = call(bus, button, "org.a11y.atspi.Action", "DoAction", {pressAt});
  return done && !done->arguments().isEmpty() && done->arguments().first().toBool();
}

qint64 deadline(const QString& seconds) { return QDateTime::currentMSecsSinceEpoch() + seconds.toLongLong() * 1000; }
bool before(qint64 end) { return QDateTime::currentMSecsSinceEpoch() < end; }

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const QStringList args = application.arguments();
  const QString command = args.value(1);

  if (command == "ready" && args.size() == 3) {
    const qint64 end = deadline(args[2]);
    do {
      if (auto bus = accessibilityBus(); bus && call(*bus, {"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"},
                                                    accessibleInterface, "GetChildren"))
        return 0;
      QDBusConnection::disconnectFromBus("a11y");
      QThread::msleep(200);
    } while (before(end));
    std::fputs("window_reader: the accessibility bus does not answer\n", stderr);
    return 1;
  }

  auto bus = accessibilityBus();
  if (!bus) {
    std::fputs("window_reader: no accessibility bus on the session bus\n", stderr);
    return 1;
  }
  if (command == "print" && args.size() == 3) {
    const auto lines = readWindow(*bus, args[2]);
    std::printf("%s\n", qPrintable(text(lines)));
    return lines ? 0 : 1;
  }
  if (command == "wait" && args.size() >= 4) {
    const qint64 end = deadline(args[3]);
    const QStringList wanted = args.mid(4);
    std::optional<std::vector<Line>> lines;
    do {
      lines = readWindow(*bus, args[2]);
      if (lines) {
        QStringList shown;
        for (const auto& line : *lines) shown << line.text;
        bool all = true;
        for (const auto& line : wanted) all = all && shown.contains(line);
        if (all) return 0;
      }
      QThread::msleep(250);
    } while (before(end));
    std::fprintf(stderr, "window_reader: \"%s\" should show\n%s\nbut read\n%s\n", qPrintable(args[2]),
                 qPrintable(wanted.join('\n')), qPrintable(text(lines)));
    return 1;
  }
  if (command == "press" && args.size() == 4) {
    const auto lines = readWindow(*bus, args[2]);
    if (lines)
      for (const auto& line : *lines)
        if (line.role == "push button" && line.name == args[3]) return press(*bus, line.node) ? 0 : 1;
    std::fprintf(stderr, "window_reader: no button \"%s\" in \"%s\":\n%s\n", qPrintable(args[3]), qPrintable(args[2]),
                 qPrintable(text(lines)));
    return 1;
  }
  if (command == "gone" && args.size() == 4) {
    const qint64 end = deadline(args[3]);
    do {
      if (windowsTitled(*bus, args[2]).empty()) return 0;
      QThread::msleep(250);
    } while (before(end));
    std::fprintf(stderr, "window_reader: \"%s\" is still shown\n", qPrintable(args[2]));
    return 1;
  }
  std::fputs("usage: window_reader ready SECONDS | print TITLE | wait TITLE SECONDS LINE… | press TITLE BUTTON | "
             "gone TITLE SECONDS\n",
             stderr);
  return 64;
}
