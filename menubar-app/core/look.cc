#include "menubar-app/core/look.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

#include "menubar-app/core/model/paths.h"

namespace core::look {

namespace {

qreal pixelRatio() { return qApp != nullptr ? qApp->devicePixelRatio() : 1.0; }

// A transparent square `points` across, at the screen's pixel density, to draw on.
QPixmap blank(int points) {
  QPixmap pixmap(QSize(points, points) * pixelRatio());
  pixmap.setDevicePixelRatio(pixelRatio());
  pixmap.fill(Qt::transparent);
  return pixmap;
}

}  // namespace

QFont systemFont(int points, QFont::Weight weight) {
  QFont font = QApplication::font();
  font.setPixelSize(points);
  font.setWeight(weight);
  return font;
}

QColor labelColor() { return QColor(0, 0, 0, 217); }
QColor secondaryLabelColor() { return QColor(0, 0, 0, 128); }
QColor tertiaryLabelColor() { return QColor(0, 0, 0, 66); }
QColor linkColor() { return QColor(0, 104, 218); }
QColor accentColor() { return QColor(0, 122, 255); }
QColor separatorColor() { return QColor(0, 0, 0, 26); }
QColor controlBackgroundColor() { return QColor(255, 255, 255); }
QColor systemGreen() { return QColor(40, 205, 65); }

void setTextColor(QLabel& label, const QColor& color) {
  QPalette palette = label.palette();
  palette.setColor(QPalette::WindowText, color);
  label.setPalette(palette);
}

QPixmap iconFromFile(const QString& file, int points) {
  QPixmap icon(file);
  if (icon.isNull()) return {};
  icon = icon.scaled(QSize(points, points) * pixelRatio(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
  icon.setDevicePixelRatio(pixelRatio());
  return icon;
}

QPixmap appIcon(const std::string& bundlePath, int points) {
  return iconFromFile(QString::fromStdString(bundlePath + "/Contents/Resources/" + appIconResource), points);
}

QPixmap genericApplicationIcon(int points) {
  const qreal side = points;
  QPixmap pixmap = blank(points);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient fill(0, 0, 0, side);
  fill.setColorAt(0, QColor(236, 238, 242));
  fill.setColorAt(1, QColor(200, 204, 212));
  painter.setPen(QPen(QColor(0, 0, 0, 40), 1));
  painter.setBrush(fill);
  painter.drawRoundedRect(QRectF(side * 0.08, side * 0.08, side * 0.84, side * 0.84), side * 0.2, side * 0.2);
  // Strokes crossed into an "A", as the platform's generic icon has them.
  painter.setPen(QPen(QColor(96, 104, 118), side * 0.07, Qt::SolidLine, Qt::RoundCap));
  painter.drawLine(QPointF(side * 0.30, side * 0.74), QPointF(side * 0.50, side * 0.24));
  painter.drawLine(QPointF(side * 0.70, side * 0.74), QPointF(side * 0.50, side * 0.24));
  painter.drawLine(QPointF(side * 0.26, side * 0.58), QPointF(side * 0.74, side * 0.58));
  return pixmap;
}

QPixmap systemSymbol(const QString& name, int points, const QColor& color, QFont::Weight weight) {
  if (name != "checkmark.circle.fill" && name != "hand.draw") return {};
  const qreal side = points;
  const qreal stroke = side * (weight >= QFont::DemiBold ? 0.12 : 0.08);
  QPixmap pixmap = blank(points);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  if (name == "checkmark.circle.fill") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0.5, 0.5, side - 1, side - 1));
    painter.setPen(QPen(Qt::white, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    const QPointF check[] = {{side * 0.28, side * 0.52}, {side * 0.44, side * 0.68}, {side * 0.72, side * 0.34}};
    painter.drawPolyline(check, 3);
    return pixmap;
  }
  // "hand.draw": an open hand with a stroke drawn beneath it.
  painter.setPen(QPen(color, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(QRectF(side * 0.30, side * 0.45, side * 0.42, side * 0.42), side * 0.14, side * 0.14);
  for (int i = 0; i < 4; ++i) {
    const qreal x = side * (0.36 + 0.10 * i);
    painter.drawLine(QPointF(x, side * 0.47), QPointF(x, side * (i == 0 || i == 3 ? 0.24 : 0.16)));
  }
  painter.drawLine(QPointF(side * 0.30, side * 0.62), QPointF(side * 0.16, side * 0.50));
  QPainterPath trail;
  trail.moveTo(side * 0.06, side * 0.92);
  trail.cubicTo(side * 0.30, side * 0.80, side * 0.60, side * 0.98, side * 0.94, side * 0.90);
  painter.drawPath(trail);
  return pixmap;
}

}  // namespace core::look
