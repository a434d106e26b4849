// What the simulated Mac's own Qt applications (System Settings, the Finder, Console, TextEdit)
// share: one instance per user that receives on its Launch Services channel, the switch control
// of the settings panes, and a map of named widgets' screen rectangles for tests that drive them
// with a pointer.
#pragma once

#include <QAbstractButton>
#include <QObject>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "foundation/json.h"
#include "macsim/workspace/channel.h"

class QSocketNotifier;

namespace macsim::standin {

// Receives the application's channel requests on the Qt main loop.
class ChannelListener : public QObject {
  Q_OBJECT

 public:
  // Claims the channel of `identifier` in $XDG_RUNTIME_DIR. When another instance receives
  // already, sends it `handOver` (what this process was started for) and answers null with
  // `handedOver` true: this process has nothing more to do. Null with `handedOver` false when
  // the channel cannot be used (the reason in `error`).
  static std::unique_ptr<ChannelListener> claim(const QString& identifier, const foundation::Json& handOver,
                                                bool& handedOver, QString& error);
  // The request that hands `urls` over ({"op":"openURLs"}), or with none {"op":"activate"}.
  static foundation::Json handOverOf(const QStringList& urls);

  // Answers requests other than openURLs and activate (absent: refused).
  std::function<std::optional<foundation::Json>(const foundation::Json&)> otherRequests;

 signals:
  void urlsOpened(const QStringList& urls);
  void activated();

 private:
  explicit ChannelListener(workspace::ChannelReceiver receiver);
  workspace::ChannelReceiver receiver_;
  QSocketNotifier* notifier_;
};

// The on/off switch of System Settings' rows: a checkable button drawn as a track and a knob.
class ToggleSwitch : public QAbstractButton {
  Q_OBJECT

 public:
  explicit ToggleSwitch(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// With MACSIM_UI_MAP naming a directory, writes DIR/<applicationName>.json whenever it changes:
// {"widgets": {objectName: [x, y, width, height], …}} for every visible widget with an object
// name in a visible window, in screen coordinates, plus what `extra` adds (items of views).
// Without it, does nothing.
class UiMap : public QObject {
  Q_OBJECT

 public:
  explicit UiMap(QObject* parent = nullptr);
  std::function<std::map<QString, QRect>()> extra;

 private:
  void write();
  QString path_;
  QByteArray last_;
  QTimer timer_;
};

// A row's icon for a bundle: its Info.plist's icon file when Qt can read it, else a plain tile
// with the first letter of `name`.
QPixmap bundleIcon(const QString& bundlePath, const QString& name, int size);

}  // namespace macsim::standin
