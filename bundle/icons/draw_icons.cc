// Draws the application's artwork into a bundle's Resources folder at build time:
//   MenuBarIcon.png (18×18) and MenuBarIcon@2x.png (36×36): a template image, black on
//     transparent, that the status item draws in the menu bar's colour;
//   AppIcon.png (512×512): the application icon (Info.plist's CFBundleIconFile).
// Usage: draw_icons RESOURCES_DIRECTORY
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>

namespace {

// The mark on a square of side `s`: a ring and a "V" whose point rests on a small dot.
void drawMark(QPainter& painter, qreal s, const QColor& colour) {
  QPen ring(colour, s * 0.09);
  painter.setPen(ring);
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(QRectF(s * 0.09, s * 0.09, s * 0.82, s * 0.82));

  QPainterPath v;
  v.moveTo(s * 0.30, s * 0.32);
  v.lineTo(s * 0.50, s * 0.66);
  v.lineTo(s * 0.70, s * 0.32);
  QPen stroke(colour, s * 0.11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(stroke);
  painter.drawPath(v);
}

QImage menuBarIcon(int side) {
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  drawMark(painter, side, Qt::black);
  return image;
}

QImage appIcon(int side) {
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal s = side;
  // The rounded square of a Mac application icon, inset for its shadow.
  const QRectF tile(s * 0.08, s * 0.08, s * 0.84, s * 0.84);
  QPainterPath shape;
  shape.addRoundedRect(tile, s * 0.19, s * 0.19);
  painter.fillPath(shape.translated(0, s * 0.012), QColor(0, 0, 0, 60));
  QLinearGradient fill(tile.topLeft(), tile.bottomRight());
  fill.setColorAt(0.0, QColor(0x5B, 0x3F, 0xD9));
  fill.setColorAt(1.0, QColor(0x21, 0x1B, 0x5E));
  painter.fillPath(shape, fill);
  QRadialGradient glow(QPointF(s * 0.5, s * 0.38), s * 0.45);
  glow.setColorAt(0.0, QColor(255, 255, 255, 70));
  glow.setColorAt(1.0, QColor(255, 255, 255, 0));
  painter.fillPath(shape, glow);

  painter.translate(s * 0.2, s * 0.2);
  drawMark(painter, s * 0.6, QColor(0xF4, 0xF1, 0xFF));
  // The light of a running server under the point of the V.
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x7C, 0xF2, 0xB0));
  painter.drawEllipse(QPointF(s * 0.6 * 0.5, s * 0.6 * 0.79), s * 0.032, s * 0.032);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: draw_icons RESOURCES_DIRECTORY\n", stderr);
    return 64;
  }
  const QString resources = QString::fromLocal8Bit(argv[1]) + "/";
  const bool ok = menuBarIcon(18).save(resources + "MenuBarIcon.png") &&
                  menuBarIcon(36).save(resources + "MenuBarIcon@2x.png") && appIcon(512).save(resources + "AppIcon.png");
  if (!ok) std::fputs("draw_icons: cannot write the icons\n", stderr);
  return ok ? 0 : 1;
}
