#include "macsim/workspace/ui/standin.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QWidget>

#include <cstdlib>

#include "macsim/workspace/workspace.h"

namespace macsim::standin {

foundation::Json ChannelListener::handOverOf(const QStringList& urls) {
  if (urls.isEmpty()) return foundation::Json{{"op", "activate"}};
  std::vector<std::string> list;
  for (const auto& url : urls) list.push_back(url.toStdString());
  return foundation::Json{{"op", "openURLs"}, {"urls", list}};
}

std::unique_ptr<ChannelListener> ChannelListener::claim(const QString& identifier, const foundation::Json& handOver,
                                                        bool& handedOver, QString& error) {
  handedOver = false;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string runtimeDirectory = runtime != nullptr ? runtime : "";
  auto receiver = workspace::ChannelReceiver::listen(runtimeDirectory, identifier.toStdString());
  if (receiver.ok()) return std::unique_ptr<ChannelListener>(new ChannelListener(std::move(*receiver)));
  if (!workspace::ChannelReceiver::alreadyReceiving(receiver.error())) {
    error = QString::fromStdString(receiver.error());
    return nullptr;
  }
  // Another instance receives: it gets what this one was started for.
  const auto directory = workspace::channelDirectory(runtimeDirectory, false);
  if (!directory.ok()) {
    error = QString::fromStdString(directory.error());
    return nullptr;
  }
  const auto answer = workspace::sendToChannel(workspace::channelSocket(*directory, identifier.toStdString()), handOver);
  if (!answer.ok()) {
    error = QString::fromStdString(answer.error());
    return nullptr;
  }
  handedOver = true;
  return nullptr;
}

ChannelListener::ChannelListener(workspace::ChannelReceiver receiver)
    : receiver_(std::move(receiver)), notifier_(new QSocketNotifier(receiver_.fd(), QSocketNotifier::Read, this)) {
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    workspace::ChannelHandlers handlers;
    handlers.openURLs = [this](const std::vector<std::string>& urls) {
      QStringList list;
      for (const auto& url : urls) list << QString::fromStdString(url);
      emit urlsOpened(list);
    };
    handlers.activate = [this] { emit activated(); };
    handlers.other = otherRequests;
    receiver_.serveOne(handlers);
  });
}

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

QSize ToggleSwitch::sizeHint() const { return QSize(32, 18); }

void ToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  const qreal radius = track.height() / 2;
  QColor on(0, 122, 255);
  QColor off(214, 214, 218);
  if (!isEnabled()) {
    on = on.lighter(150);
    off = off.lighter(110);
  }
  p.setPen(Qt::NoPen);
  p.setBrush(isChecked() ? on : off);
  p.drawRoundedRect(track, radius, radius);
  const qreal knob = track.height() - 2;
  const qreal x = isChecked() ? track.right() - knob - 1 : track.left() + 1;
  p.setBrush(Qt::white);
  p.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
  p.drawEllipse(QRectF(x, track.top() + 1, knob, knob));
  if (hasFocus()) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0, 122, 255, 110), 2));
    p.drawRoundedRect(track.adjusted(-0.5, -0.5, 0.5, 0.5), radius, radius);
  }
}

UiMap::UiMap(QObject* parent) : QObject(parent) {
  const char* directory = std::getenv("MACSIM_UI_MAP");
  if (directory == nullptr || *directory == '\0') return;
  path_ = QString::fromUtf8(directory) + "/" + QCoreApplication::applicationName() + ".json";
  connect(&timer_, &QTimer::timeout, this, &UiMap::write);
  timer_.start(200);
}

void UiMap::write() {
  foundation::Json widgets = foundation::Json::object();
  const auto put = [&](const QString& name, const QRect& r) {
    widgets[name.toStdString()] = {r.x(), r.y(), r.width(), r.height()};
  };
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (!window->isVisible()) continue;
    if (!window->objectName().isEmpty()) put(window->objectName(), window->frameGeometry());
    for (QWidget* widget : window->findChildren<QWidget*>()) {
      if (widget->objectName().isEmpty() || !widget->isVisible() || widget->objectName().startsWith("qt_")) continue;
      put(widget->objectName(), QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()));
    }
  }
  if (extra)
    for (const auto& [name, r] : extra()) put(name, r);
  const QByteArray bytes = QByteArray::fromStdString(foundation::Json{{"widgets", widgets}}.dump()) + "\n";
  if (bytes == last_) return;
  QSaveFile file(path_);
  if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit()) last_ = bytes;
}

QPixmap bundleIcon(const QString& bundlePath, const QString& name, int size) {
  const qreal ratio = qApp != nullptr ? qApp->devicePixelRatio() : 1.0;
  if (const auto icon = workspace::fileIconPath(bundlePath.toStdString())) {
    QPixmap pixmap(QString::fromStdString(*icon));
    if (!pixmap.isNull()) {
      pixmap = pixmap.scaled(QSize(size, size) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
      pixmap.setDevicePixelRatio(ratio);
      return pixmap;
    }
  }
  QPixmap tile(QSize(size, size) * ratio);
  tile.setDevicePixelRatio(ratio);
  tile.fill(Qt::transparent);
  QPainter p(&tile);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient fill(0, 0, 0, size);
  fill.setColorAt(0, QColor(120, 144, 170));
  fill.setColorAt(1, QColor(86, 104, 128));
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(1, 1, size - 2, size - 2), size * 0.22, size * 0.22);
  p.setPen(Qt::white);
  QFont font = p.font();
  font.setBold(true);
  font.setPixelSize(size / 2);
  p.setFont(font);
  p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, name.isEmpty() ? "?" : name.left(1).toUpper());
  return tile;
}

}  // namespace macsim::standin
