#include "menubar-app/core/status_item.h"

#include <QApplication>

#include <algorithm>
#include <QCursor>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QScreen>

namespace core {

namespace {

constexpr int iconSize = 18;
constexpr int padding = 2;

QFont titleFont() {
  QFont font = QApplication::font();
  font.setPixelSize(14);
  return font;
}

// The template icon in the menu bar's colour: its shape (alpha) filled with `ink`.
QImage tinted(const QImage& icon, const QColor& ink) {
  QImage out = icon.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&out);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(out.rect(), ink);
  return out;
}

}  // namespace

QImage renderStatusItem(const StatusItemAppearance& appearance, const std::optional<QImage>& templateIcon,
                        const QColor& ink, int height, qreal devicePixelRatio) {
  const QString title = QString::fromStdString(appearance.title);
  const QFont font = titleFont();
  const QFontMetricsF metrics(font);
  const bool withIcon = appearance.showsIcon && templateIcon && !templateIcon->isNull();
  const qreal textWidth = title.isEmpty() ? 0 : metrics.horizontalAdvance(title);
  const qreal width = padding + (withIcon ? iconSize : 0) + textWidth + padding;

  QImage layer(QSize(qCeil(width * devicePixelRatio), qCeil(height * devicePixelRatio)),
               QImage::Format_ARGB32_Premultiplied);
  layer.setDevicePixelRatio(devicePixelRatio);
  layer.fill(Qt::transparent);
  {
    QPainter painter(&layer);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    qreal x = padding;
    if (withIcon) {
      painter.drawImage(QRectF(x, (height - iconSize) / 2.0, iconSize, iconSize), tinted(*templateIcon, ink));
      x += iconSize;
    }
    if (!title.isEmpty()) {
      painter.setFont(font);
      painter.setPen(ink);
      painter.drawText(QRectF(x, 0, textWidth + 1, height), Qt::AlignLeft | Qt::AlignVCenter, title);
    }
  }
  if (!appearance.dimmed) return layer;

  QImage dimmed(layer.size(), QImage::Format_ARGB32_Premultiplied);
  dimmed.setDevicePixelRatio(devicePixelRatio);
  dimmed.fill(Qt::transparent);
  QPainter painter(&dimmed);
  painter.setOpacity(dimmedOpacity);
  painter.drawImage(QPointF(0, 0), layer);
  return dimmed;
}

std::optional<QImage> loadMenuBarIcon(const std::string& bundlePath) {
  const QString resources = QString::fromStdString(bundlePath) + "/Contents/Resources/";
  for (const auto& [name, ratio] : {std::pair{"MenuBarIcon@2x.png", 2.0}, std::pair{"MenuBarIcon.png", 1.0}}) {
    QImage image(resources + name);
    if (image.isNull()) continue;
    image = image.scaled(QSize(iconSize, iconSize) * ratio, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    image.setDevicePixelRatio(ratio);
    return image;
  }
  return std::nullopt;
}

StatusItem::StatusItem() {
  tray_.setObjectName(QStringLiteral("statusItem"));
  // As a menu bar item does, a click of either button opens the menu.
  QObject::connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (menu_ && reason == QSystemTrayIcon::Trigger) menu_->popup(menuPosition());
  });
}

QPoint StatusItem::menuPosition() const {
  // Hanging from the item as from a menu bar: below an item in the upper half of its screen,
  // above one in the lower half (a tray at the bottom); at the pointer when the tray says
  // nothing of where the item is.
  const QRect icon = tray_.geometry();
  const QScreen* screen = icon.isValid() ? QGuiApplication::screenAt(icon.center()) : nullptr;
  if (!screen) return QCursor::pos();
  if (icon.center().y() < screen->geometry().center().y()) return icon.bottomLeft() + QPoint(0, 1);
  return QPoint(icon.left(), icon.top() - menu_->sizeHint().height());
}

void StatusItem::attachMenu(QMenu* menu) {
  menu_ = menu;
  tray_.setContextMenu(menu);
  draw();
  tray_.show();
  // The tray's window for the icon exists from here on.
  widenEmbeddedIcon();
}

void StatusItem::apply(const StatusItemAppearance& appearance) {
  if (appearance_ == appearance) return;
  appearance_ = appearance;
  draw();
}

void StatusItem::draw() {
  StatusItemAppearance look;
  if (appearance_) {
    look = *appearance_;
  } else {
    // Before the first refresh: the icon alone, or the bare name.
    look.showsIcon = icon_.has_value();
    if (!icon_) look.title = "Vesprin";
  }
  // The image shows all of the look but its tooltip.
  StatusItemAppearance drawnLook = look;
  drawnLook.toolTip.reset();
  auto found =
      std::find_if(drawn_.begin(), drawn_.end(), [&](const Drawn& entry) { return entry.look == drawnLook; });
  if (found == drawn_.end()) {
    QImage image = renderStatusItem(look, icon_, QApplication::palette().color(QPalette::WindowText), 22, 2.0);
    QIcon drawnIcon(QPixmap::fromImage(image));
    if (drawn_.size() >= 16) drawn_.clear();
    found = drawn_.insert(drawn_.end(), Drawn{std::move(drawnLook), std::move(image), std::move(drawnIcon)});
  }
  // The tray hears of the image and the tooltip only when each changed.
  if (tray_.icon().cacheKey() != found->icon.cacheKey()) {
    image_ = found->image;
    tray_.setIcon(found->icon);
    widenEmbeddedIcon();
  }
  const QString toolTip = look.toolTip ? QString::fromStdString(*look.toolTip) : QString();
  if (tray_.toolTip() != toolTip) tray_.setToolTip(toolTip);
}

void StatusItem::widenEmbeddedIcon() {
  // An X tray gives each icon a square by default and Qt scales the image into it, which would
  // shrink a title to nothing. The icon's window asks for the image's width at the tray's
  // height instead (a tray lays icons out by the size their windows ask for). A tray that
  // reads the image over D-Bus has no such window, and nothing happens.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->objectName() != QLatin1String("QSystemTrayIconSys")) continue;
    const int height = std::max(window->height(), 22);
    const QSizeF logical = image_.deviceIndependentSize();
    const int width = std::max(height, qCeil(logical.width() * height / logical.height()));
    window->setMinimumSize(width, height);
    window->resize(width, height);
  }
}

}  // namespace core
