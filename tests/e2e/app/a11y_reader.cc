// Reads the windows of the applications on the accessibility bus as a screen reader does: from
// the registry's root, each application's windows and everything shown in them, one line per
// element, indented by its depth:
//   ROLE: NAME [(DESCRIPTION)] [= TEXT] [[disabled]] [[checked]]
// (the text of editable fields after "=", states only where they are not the usual ones).
//
//   a11y_reader print [WINDOW]                     every window, or the one named WINDOW
//   a11y_reader wait WINDOW SECONDS LINE...        until WINDOW shows each LINE (as printed, without
//                                                  its indentation)
//   a11y_reader gone WINDOW SECONDS                until no window named WINDOW is shown (closed
//                                                  or hidden)
//   a11y_reader press WINDOW SECONDS ROLE: NAME    the element's first action (a button's press,
//                                                  a switch's toggle), once it is shown and enabled
//   a11y_reader extents WINDOW ROLE: NAME          "X Y WIDTH HEIGHT" on the screen
// The session bus's address from DBUS_SESSION_BUS_ADDRESS. Exit status 0 on success, 1 on a
// timeout or failure (with the last reading on stderr).
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>
#include <QThread>

#include <cstdio>
#include <functional>
#include <optional>

namespace {

constexpr int callTimeoutMs = 3000;
// AT-SPI's state bits (AtspiStateType).
constexpr int stateChecked = 4;
constexpr int stateEnabled = 8;
constexpr int stateSensitive = 24;
constexpr int stateShowing = 25;
constexpr int stateVisible = 30;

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

class Reader {
 public:
  explicit Reader(QDBusConnection bus) : bus_(std::move(bus)) {}

  QDBusMessage call(const Node& node, const char* interface, const char* method, const QVariantList& arguments = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(node.service, node.path, interface, method);
    message.setArguments(arguments);
    return bus_.call(message, QDBus::Block, callTimeoutMs);
  }

  QString property(const Node& node, const char* name) {
    const QDBusMessage reply = call(node, "org.freedesktop.DBus.Properties", "Get",
                                    {QString("org.a11y.atspi.Accessible"), QString(name)});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().first().value<QDBusVariant>().variant().toString();
  }

  std::vector<Node> children(const Node& node) {
    std::vector<Node> out;
    const QDBusMessage reply = call(node, "org.a11y.atspi.Accessible", "GetChildren");
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return out;
    const QDBusArgument list = reply.arguments().first().value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
      QString service;
      QDBusObjectPath path;
      list.beginStructure();
      list >> service >> path;
      list.endStructure();
      out.push_back(Node{service, path.path()});
    }
    list.endArray();
    return out;
  }

  QString role(const Node& node) {
    const QDBusMessage reply = call(node, "org.a11y.atspi.Accessible", "GetRoleName");
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() ? reply.arguments().first().toString()
                                                                                      : QString("?");
  }

  std::uint64_t states(const Node& node) {
    const QDBusMessage reply = call(node, "org.a11y.atspi.Accessible", "GetState");
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return 0;
    const QDBusArgument words = reply.arguments().first().value<QDBusArgument>();
    std::uint64_t bits = 0;
    int index = 0;
    words.beginArray();
    while (!words.atEnd()) {
      uint word = 0;
      words >> word;
      if (index < 2) bits |= std::uint64_t(word) << (32 * index);
      ++index;
    }
    words.endArray();
    return bits;
  }

  QString text(const Node& node) {
    const QDBusMessage reply = call(node, "org.a11y.atspi.Text", "GetText", {0, -1});
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() ? reply.arguments().first().toString()
                                                                                      : QString();
  }

  // The element's line, without indentation.
  QString line(const Node& node, std::uint64_t bits) {
    const QString roleName = role(node);
    QString out = roleName + ": " + property(node, "Name");
    const QString description = property(node, "Description");
    if (!description.isEmpty()) out += " (" + description + ")";
    if (roleName == "text" || roleName == "entry" || roleName == "password text") out += " = " + text(node);
    if (!(bits & (std::uint64_t(1) << stateEnabled)) || !(bits & (std::uint64_t(1) << stateSensitive)))
      out += " [disabled]";
    if (bits & (std::uint64_t(1) << stateChecked)) out += " [checked]";
    return out;
  }

  static bool shown(std::uint64_t bits) {
    return (bits & (std::uint64_t(1) << stateVisible)) && (bits & (std::uint64_t(1) << stateShowing));
  }

  // Every top-level window of every application, with its title.
  std::vector<std::pair<QString, Node>> windows() {
    std::vector<std::pair<QString, Node>> out;
    for (const Node& app : children(Node{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"}))
      for (const Node& window : children(app)) out.emplace_back(property(window, "Name"), window);
    return out;
  }

  // Walks what is shown of `node`: `visit` gets each element's depth, line and node.
  void walk(const Node& node, int depth, const std::function<void(int, const QString&, const Node&)>& visit) {
    const std::uint64_t bits = states(node);
    if (!shown(bits)) return;
    visit(depth, line(node, bits), node);
    for (const Node& child : children(node)) walk(child, depth + 1, visit);
  }

  QStringList lines(const QString& title) {
    QStringList out;
    for (const auto& [name, window] : windows()) {
      if (!title.isEmpty() && name != title) continue;
      walk(window, 0, [&](int depth, const QString& text, const Node&) { out << QString(depth * 2, ' ') + text; });
    }
    return out;
  }

  std::optional<Node> find(const QString& title, const QString& wanted) {
    std::optional<Node> found;
    for (const auto& [name, window] : windows()) {
      if (name != title) continue;
      walk(window, 0, [&](int, const QString& text, const Node& node) {
        if (!found && (text == wanted || text.startsWith(wanted + " ("))) found = node;
      });
    }
    return found;
  }

 private:
  QDBusConnection bus_;
};

void printLines(FILE* to, const QStringList& lines) {
  for (const auto& line : lines) std::fprintf(to, "%s\n", line.toUtf8().constData());
}

// Polls `ready` every 200 ms for `seconds`.
bool poll(double seconds, const std::function<bool()>& ready) {
  const qint64 end = QDateTime::currentMSecsSinceEpoch() + static_cast<qint64>(seconds * 1000);
  while (true) {
    if (ready()) return true;
    if (QDateTime::currentMSecsSinceEpoch() > end) return false;
    QThread::msleep(200);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments().mid(1);
  if (args.isEmpty()) {
    std::fprintf(stderr, "usage: a11y_reader print [WINDOW] | wait WINDOW SECONDS LINE... | gone WINDOW SECONDS | "
                         "press WINDOW SECONDS LINE | extents WINDOW LINE\n");
    return 2;
  }
  std::optional<QDBusConnection> bus;
  // The accessibility bus comes up with the first application that asks for it.
  poll(10, [&] { return (bus = accessibilityBus()).has_value(); });
  if (!bus) {
    std::fprintf(stderr, "a11y_reader: no accessibility bus on the session bus\n");
    return 1;
  }
  Reader reader(*bus);
  const QString command = args[0];

  if (command == "print") {
    printLines(stdout, reader.lines(args.value(1)));
    return 0;
  }
  if (command == "wait" && args.size() >= 4) {
    const QStringList wanted = args.mid(3);
    QStringList last;
    const bool ok = poll(args[2].toDouble(), [&] {
      last = reader.lines(args[1]);
      QStringList plain;
      for (const auto& line : last) {
        qsizetype indent = 0;
        while (indent < line.size() && line[indent] == ' ') ++indent;
        plain << line.mid(indent);
      }
      for (const auto& line : wanted)
        if (!plain.contains(line)) return false;
      return true;
    });
    if (!ok) {
      std::fprintf(stderr, "a11y_reader: %s does not show all of:\n", args[1].toUtf8().constData());
      printLines(stderr, wanted);
      std::fprintf(stderr, "it shows:\n");
      printLines(stderr, last);
    }
    return ok ? 0 : 1;
  }
  if (command == "gone" && args.size() == 3) {
    const bool ok = poll(args[2].toDouble(), [&] {
      for (const auto& [name, window] : reader.windows())
        if (name == args[1] && Reader::shown(reader.states(window))) return false;
      return true;
    });
    if (!ok) std::fprintf(stderr, "a11y_reader: %s is still shown\n", args[1].toUtf8().constData());
    return ok ? 0 : 1;
  }
  if (command == "press" && args.size() == 4) {
    std::optional<Node> node;
    const bool ok = poll(args[2].toDouble(), [&] {
      node = reader.find(args[1], args[3]);
      return node.has_value();
    });
    if (!ok) {
      std::fprintf(stderr, "a11y_reader: no enabled \"%s\" in %s; it shows:\n", args[3].toUtf8().constData(),
                   args[1].toUtf8().constData());
      printLines(stderr, reader.lines(args[1]));
      return 1;
    }
    const QDBusMessage reply = reader.call(*node, "org.a11y.atspi.Action", "DoAction", {0});
    if (reply.type() != QDBusMessage::ReplyMessage) {
      std::fprintf(stderr, "a11y_reader: DoAction: %s\n", reply.errorMessage().toUtf8().constData());
      return 1;
    }
    return 0;
  }
  if (command == "extents" && args.size() == 3) {
    const auto node = reader.find(args[1], args[2]);
    if (!node) return 1;
    const QDBusMessage reply = reader.call(*node, "org.a11y.atspi.Component", "GetExtents", {0u});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return 1;
    const QDBusArgument box = reply.arguments().first().value<QDBusArgument>();
    int x = 0, y = 0, w = 0, h = 0;
    box.beginStructure();
    box >> x >> y >> w >> h;
    box.endStructure();
    std::printf("%d %d %d %d\n", x, y, w, h);
    return 0;
  }
  std::fprintf(stderr, "a11y_reader: unknown command or arguments\n");
  return 2;
}
