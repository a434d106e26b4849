// /usr/bin/macsim-menubar: the newest status item in the menu bar, read over the session bus
// as a desktop's tray host reads it: its tooltip (StatusNotifierItem ToolTip) and its menu
// (com.canonical.dbusmenu GetLayout), one line per menu item:
//   enabled|TITLE   disabled|TITLE   separator   (and "|Control+Q" after a shortcut)
//
//   macsim-menubar print                 prints "tooltip|TEXT", then the menu's lines
//   macsim-menubar wait FILE SECONDS     until what print would print equals FILE's lines
//   macsim-menubar click TITLE           sends "clicked" to the item titled TITLE
//   macsim-menubar gone SECONDS          until the watcher knows no item any more
// Exit status 0 on success, 1 on a mismatch or failure (with the last reading on stderr).
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDateTime>
#include <QFile>
#include <QThread>

#include <cstdio>
#include <optional>

#include "macsim/menubar/status_item_types.h"

namespace {

struct Item {
  int id = 0;
  QVariantMap properties;
};

// The newest status item: its service and object path.
std::optional<std::pair<QString, QString>> newestItem() {
  QDBusInterface watcher("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher");
  const QStringList items = watcher.property("RegisteredStatusNotifierItems").toStringList();
  if (items.isEmpty()) return std::nullopt;
  const QString item = items.last();
  const int slash = item.indexOf('/');
  if (slash < 0) return std::pair{item, QString("/StatusNotifierItem")};
  return std::pair{item.left(slash), item.mid(slash)};
}

QVariant itemProperty(const std::pair<QString, QString>& item, const char* name) {
  QDBusMessage call = QDBusMessage::createMethodCall(item.first, item.second, "org.freedesktop.DBus.Properties", "Get");
  call << QString("org.kde.StatusNotifierItem") << QString(name);
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments().first().value<QDBusVariant>().variant();
}

// dbusmenu labels mark mnemonics with "_" and write a literal one as "__".
QString plainLabel(const QString& label) {
  QString out;
  for (int i = 0; i < label.size(); ++i) {
    if (label[i] == '_') {
      if (i + 1 < label.size() && label[i + 1] == '_') out += '_', ++i;
      continue;
    }
    out += label[i];
  }
  return out;
}

std::vector<Item> children(const QDBusArgument& layout) {
  std::vector<Item> items;
  int id = 0;
  QVariantMap properties;
  layout.beginStructure();
  layout >> id >> properties;
  layout.beginArray();
  while (!layout.atEnd()) {
    QDBusVariant child;
    layout >> child;
    const QDBusArgument inner = child.variant().value<QDBusArgument>();
    Item item;
    QVariantList ignored;
    inner.beginStructure();
    inner >> item.id >> item.properties;
    inner.beginArray();
    while (!inner.atEnd()) {
      QDBusVariant grandchild;
      inner >> grandchild;
    }
    inner.endArray();
    inner.endStructure();
    items.push_back(item);
  }
  layout.endArray();
  layout.endStructure();
  return items;
}

QString shortcutText(const QVariant& value) {
  if (!value.isValid()) return {};
  QList<QStringList> chords;
  const QDBusArgument argument = value.value<QDBusArgument>();
  argument.beginArray();
  while (!argument.atEnd()) {
    QStringList keys;
    argument >> keys;
    chords.append(keys);
  }
  argument.endArray();
  QStringList out;
  for (const auto& keys : chords) out << keys.join('+');
  return out.join(' ');
}

struct Reading {
  QStringList lines;
  std::vector<Item> items;
  std::optional<std::pair<QString, QString>> item;
  QString menuPath;
};

std::optional<Reading> read() {
  Reading reading;
  reading.item = newestItem();
  if (!reading.item) return std::nullopt;
  const QVariant toolTip = itemProperty(*reading.item, "ToolTip");
  sni::ToolTip tip;
  if (toolTip.canConvert<QDBusArgument>()) toolTip.value<QDBusArgument>() >> tip;
  reading.lines << "tooltip|" + tip.title + (tip.text.isEmpty() ? "" : "|" + tip.text);
  reading.menuPath = itemProperty(*reading.item, "Menu").value<QDBusObjectPath>().path();
  if (reading.menuPath.isEmpty()) return reading;
  QDBusMessage call =
      QDBusMessage::createMethodCall(reading.item->first, reading.menuPath, "com.canonical.dbusmenu", "GetLayout");
  call << 0 << -1 << QStringList();
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return reading;
  reading.items = children(reply.arguments().at(1).value<QDBusArgument>());
  for (const auto& item : reading.items) {
    if (!item.properties.value("visible", true).toBool()) continue;
    if (item.properties.value("type").toString() == "separator") {
      reading.lines << "separator";
      continue;
    }
    QString line = (item.properties.value("enabled", true).toBool() ? "enabled|" : "disabled|") +
                   plainLabel(item.properties.value("label").toString());
    const QString shortcut = shortcutText(item.properties.value("shortcut"));
    if (!shortcut.isEmpty()) line += "|" + shortcut;
    reading.lines << line;
  }
  return reading;
}

QString text(const std::optional<Reading>& reading) {
  return reading ? reading->lines.join('\n') : QString("(no status item)");
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  sni::registerTypes();
  const QStringList args = application.arguments();
  const QString command = args.value(1);

  if (command == "print" && args.size() == 2) {
    const auto reading = read();
    std::printf("%s\n", qPrintable(text(reading)));
    return reading ? 0 : 1;
  }
  if ((command == "wait" && args.size() == 4) || (command == "gone" && args.size() == 3)) {
    const bool gone = command == "gone";
    QStringList expected;
    if (!gone) {
      QFile file(args[2]);
      if (!file.open(QIODevice::ReadOnly)) return 1;
      expected = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    const qint64 end = QDateTime::currentMSecsSinceEpoch() + args.last().toLongLong() * 1000;
    std::optional<Reading> reading;
    do {
      reading = read();
      if (gone ? !reading : (reading && reading->lines == expected)) return 0;
      QThread::msleep(250);
    } while (QDateTime::currentMSecsSinceEpoch() < end);
    std::fprintf(stderr, "macsim-menubar: expected\n%s\nbut read\n%s\n", qPrintable(expected.join('\n')),
                 qPrintable(text(reading)));
    return 1;
  }
  if (command == "click" && args.size() == 3) {
    const auto reading = read();
    if (!reading) return 1;
    for (const auto& item : reading->items) {
      if (plainLabel(item.properties.value("label").toString()) != args[2]) continue;
      QDBusMessage call =
          QDBusMessage::createMethodCall(reading->item->first, reading->menuPath, "com.canonical.dbusmenu", "Event");
      call << item.id << QString("clicked") << QVariant::fromValue(QDBusVariant(QVariant(0)))
           << static_cast<uint>(QDateTime::currentSecsSinceEpoch());
      const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
      return reply.type() == QDBusMessage::ReplyMessage ? 0 : 1;
    }
    std::fprintf(stderr, "macsim-menubar: no item titled %s in\n%s\n", qPrintable(args[2]), qPrintable(text(reading)));
    return 1;
  }
  std::fputs("usage: macsim-menubar print | wait FILE SECONDS | click TITLE | gone SECONDS\n", stderr);
  return 64;
}
