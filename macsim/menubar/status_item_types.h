// The StatusNotifierItem types a tray host and a reader of the items both unmarshal: the icon
// pixmaps (a(iiay)) and the tooltip ((sa(iiay)ss)).
#pragma once

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QList>
#include <QMetaType>
#include <QString>

namespace sni {

struct Pixmap {
  int width = 0, height = 0;
  QByteArray bytes;  // ARGB32, network byte order
};
inline QDBusArgument& operator<<(QDBusArgument& a, const Pixmap& p) {
  a.beginStructure();
  a << p.width << p.height << p.bytes;
  a.endStructure();
  return a;
}
inline const QDBusArgument& operator>>(const QDBusArgument& a, Pixmap& p) {
  a.beginStructure();
  a >> p.width >> p.height >> p.bytes;
  a.endStructure();
  return a;
}

struct ToolTip {
  QString icon;
  QList<Pixmap> images;
  QString title, text;
};
inline QDBusArgument& operator<<(QDBusArgument& a, const ToolTip& t) {
  a.beginStructure();
  a << t.icon << t.images << t.title << t.text;
  a.endStructure();
  return a;
}
inline const QDBusArgument& operator>>(const QDBusArgument& a, ToolTip& t) {
  a.beginStructure();
  a >> t.icon >> t.images >> t.title >> t.text;
  a.endStructure();
  return a;
}

}  // namespace sni

Q_DECLARE_METATYPE(sni::Pixmap)
Q_DECLARE_METATYPE(sni::ToolTip)

namespace sni {

// Once, before the first call that unmarshals them.
inline void registerTypes() {
  qDBusRegisterMetaType<Pixmap>();
  qDBusRegisterMetaType<QList<Pixmap>>();
  qDBusRegisterMetaType<ToolTip>();
}

}  // namespace sni
