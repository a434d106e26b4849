// Reads an application's windows over the accessibility bus, as a screen reader does: the
// registry's applications, each window's tree of accessible objects with their roles, names
// and states, their places on screen, and their actions. One line per object that shows,
// indented two spaces per level:
//   ROLE: NAME            e.g. "push button: Later", "label: Waiting for Full Disk Access…"
//   ROLE: NAME [STATES]   with "disabled", "focused", "default" where they apply
//
//   window_reader print APP                       the windows of the application named APP
//   window_reader wait APP SECONDS LINE…          until each LINE is among print's (trimmed) lines
//                                                 (a LINE's states in brackets must all be there)
//   window_reader gone APP SECONDS LINE…          until none of the LINEs is
//   window_reader press APP ROLE NAME [WINDOW]    the object's first action (a button's press)
//   window_reader extents APP ROLE NAME [WINDOW]  "X Y WIDTH HEIGHT" of the object on screen
// (with WINDOW, only in the window of that name)
// Exit status 0 on success, 1 on a failure or timeout (with the last reading on stderr).
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>
#include <QStringList>
#include <QThread>

#include <cstdio>
#include <functional>
#include <optional>

namespace {

constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
constexpr int callTimeoutMs = 3000;

// AT-SPI's state numbers (AtspiStateType).
constexpr int stateDefault = 39;
constexpr int stateEnabled = 8;
constexpr int stateFocused = 12;
constexpr int stateShowing = 25;

struct Ref {
  QString service;
  QString path;
};

struct Node {
  Ref ref;
  int depth = 0;
  QString role;
  QString name;
  QStringList states;
  QString line() const {
    QString out = QString(depth * 2, ' ') + role + ": " + name;
    if (!states.isEmpty()) out += " [" + states.join(", ") + "]";
    return out;
  }
};

QDBusConnection& bus() {
  static QDBusConnection connection = [] {
    QDBusMessage call =
        QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, callTimeoutMs);
    const QString address = reply.arguments().value(0).toString();
    return QDBusConnection::connectToBus(address, "a11y");
  }();
  return connection;
}

std::optional<QDBusMessage> call(const Ref& ref, const char* interface, const char* method,
                                 const QVariantList& arguments = {}) {
  QDBusMessage message = QDBusMessage::createMethodCall(ref.service, ref.path, interface, method);
  message.setArguments(arguments);
  const QDBusMessage reply = bus().call(message, QDBus::Block, callTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage) return std::nullopt;
  return reply;
}

QVariant property(const Ref& ref, const char* name) {
  const auto reply = call(ref, "org.freedesktop.DBus.Properties", "Get", {QString(accessibleInterface), QString(name)});
  if (!reply || reply->arguments().isEmpty()) return {};
  return reply->arguments().first().value<QDBusVariant>().variant();
}

std::vector<Ref> children(const Ref& ref) {
  std::vector<Ref> out;
  const auto reply = call(ref, accessibleInterface, "GetChildren");
  if (!reply || reply->arguments().isEmpty()) return out;
  const QDBusArgument list = reply->arguments().first().value<QDBusArgument>();
  list.beginArray();
  while (!list.atEnd()) {
    QString service;
    QDBusObjectPath path;
    list.beginStructure();
    list >> service >> path;
    list.endStructure();
    out.push_back({service, path.path()});
  }
  list.endArray();
  return out;
}

std::vector<uint> stateWords(const Ref& ref) {
  std::vector<uint> words;
  const auto reply = call(ref, accessibleInterface, "GetState");
  if (!reply || reply->arguments().isEmpty()) return words;
  const QDBusArgument list = reply->arguments().first().value<QDBusArgument>();
  list.beginArray();
  while (!list.atEnd()) {
    uint word = 0;
    list >> word;
    words.push_back(word);
  }
  list.endArray();
  return words;
}

bool has(const std::vector<uint>& words, int state) {
  const std::size_t word = state / 32;
  return word < words.size() && (words[word] >> (state % 32) & 1u) != 0;
}

// The application's windows, depth first, only what shows.
std::optional<std::vector<Node>> read(const QString& application) {
  const Ref registry{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
  for (const Ref& app : children(registry)) {
    if (property(app, "Name").toString() != application) continue;
    std::vector<Node> nodes;
    std::function<void(const Ref&, int)> walk = [&](const Ref& ref, int depth) {
      const auto words = stateWords(ref);
      if (!has(words, stateShowing)) return;
      Node node;
      node.ref = ref;
      node.depth = depth;
      const auto role = call(ref, accessibleInterface, "GetRoleName");
      node.role = role ? role->arguments().value(0).toString() : QString("?");
      node.name = property(ref, "Name").toString();
      if (!has(words, stateEnabled)) node.states << "disabled";
      if (has(words, stateFocused)) node.states << "focused";
      if (has(words, stateDefault)) node.states << "default";
      nodes.push_back(node);
      for (const Ref& child : children(ref)) walk(child, depth + 1);
    };
    for (const Ref& window : children(app)) walk(window, 0);
    return nodes;
  }
  return std::nullopt;
}

QString text(const std::optional<std::vector<Node>>& nodes) {
  if (!nodes) return "(no such application on the accessibility bus)";
  QStringList lines;
  for (const auto& node : *nodes) lines << node.line();
  return lines.join('\n');
}

// A line given with states in brackets ("push button: OK [default]") needs each of them; one
// without matches whatever the states.
bool contains(const std::vector<Node>& nodes, const QString& line) {
  QString wanted = line;
  QStringList states;
  if (line.endsWith(']') && line.contains(" [")) {
    const qsizetype open = line.lastIndexOf(" [");
    wanted = line.left(open);
    states = line.mid(open + 2, line.size() - open - 3).split(", ");
  }
  for (const auto& node : nodes) {
    if (node.role + ": " + node.name != wanted) continue;
    bool all = true;
    for (const auto& state : states) all = all && node.states.contains(state);
    if (all) return true;
  }
  return false;
}

const Node* find(const std::vector<Node>& nodes, const QString& role, const QString& name,
                 const std::optional<QString>& window) {
  bool inWindow = !window;
  for (const auto& node : nodes) {
    if (window && node.depth == 0) inWindow = node.name == *window;
    if (inWindow && node.role == role && node.name == name) return &node;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const QStringList args = application.arguments();
  const QString command = args.value(1);
  const QString app = args.value(2);

  if (command == "print" && args.size() == 3) {
    const auto nodes = read(app);
    std::printf("%s\n", qPrintable(text(nodes)));
    return nodes ? 0 : 1;
  }
  if ((command == "wait" || command == "gone") && args.size() >= 5) {
    const bool gone = command == "gone";
    const QStringList lines = args.mid(4);
    const qint64 end = QDateTime::currentMSecsSinceEpoch() + args[3].toLongLong() * 1000;
    std::optional<std::vector<Node>> nodes;
    do {
      nodes = read(app);
      bool done = gone || nodes.has_value();
      for (const auto& line : lines) {
        const bool present = nodes && contains(*nodes, line);
        if (present == gone) done = false;
      }
      if (done) return 0;
      QThread::msleep(250);
    } while (QDateTime::currentMSecsSinceEpoch() < end);
    std::fprintf(stderr, "window_reader: %s\n  %s\nbut read\n%s\n", gone ? "still there" : "missing",
                 qPrintable(lines.join("\n  ")), qPrintable(text(nodes)));
    return 1;
  }
  if ((command == "press" || command == "extents") && (args.size() == 5 || args.size() == 6)) {
    const auto nodes = read(app);
    const std::optional<QString> window = args.size() == 6 ? std::optional<QString>(args[5]) : std::nullopt;
    const Node* node = nodes ? find(*nodes, args[3], args[4], window) : nullptr;
    if (node == nullptr) {
      std::fprintf(stderr, "window_reader: no %s named %s in\n%s\n", qPrintable(args[3]), qPrintable(args[4]),
                   qPrintable(text(nodes)));
      return 1;
    }
    if (command == "press") return call(node->ref, "org.a11y.atspi.Action", "DoAction", {0}) ? 0 : 1;
    const auto reply = call(node->ref, "org.a11y.atspi.Component", "GetExtents", {uint(0)});
    if (!reply || reply->arguments().isEmpty()) return 1;
    const QDBusArgument box = reply->arguments().first().value<QDBusArgument>();
    int x = 0, y = 0, width = 0, height = 0;
    box.beginStructure();
    box >> x >> y >> width >> height;
    box.endStructure();
    std::printf("%d %d %d %d\n", x, y, width, height);
    return 0;
  }
  std::fputs(
      "usage: window_reader print APP | wait APP SECONDS LINE… | gone APP SECONDS LINE… | press APP ROLE NAME "
      "[WINDOW] | extents APP ROLE NAME [WINDOW]\n",
      stderr);
  return 64;
}
