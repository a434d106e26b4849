#include "menubar-app/core/window_style.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <cmath>

#include "menubar-app/core/model/paths.h"

namespace core {

namespace colors {
QColor label() { return QColor(0, 0, 0, 217); }
QColor secondaryLabel() { return QColor(0, 0, 0, 128); }
QColor tertiaryLabel() { return QColor(0, 0, 0, 66); }
QColor separator() { return QColor(0, 0, 0, 26); }
QColor controlBackground() { return QColor(255, 255, 255); }
QColor quaternaryLabel(double alpha) { return QColor(0, 0, 0, static_cast<int>(std::lround(alpha * 255))); }
QColor systemRed() { return QColor(255, 59, 48); }
QColor systemGreen() { return QColor(40, 205, 65); }
QColor accent() { return QColor(0, 122, 255); }
QColor link() { return QColor(0, 104, 218); }
}  // namespace colors

QFont systemFont(int points, QFont::Weight weight) {
  QFont font = QGuiApplication::font();
  font.setPixelSize(points);
  font.setWeight(weight);
  return font;
}

QFont monospacedFont(int points) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(points);
  font.setWeight(QFont::Normal);
  return font;
}

void setTextColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::ButtonText, color);
  palette.setColor(QPalette::Text, color);
  widget->setPalette(palette);
}

QColor textColor(const QWidget* widget) { return widget->palette().color(QPalette::WindowText); }

QLabel* wrappingLabel(const QString& text, int points, QFont::Weight weight, const QColor& color, int width,
                      Qt::Alignment alignment) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(alignment | Qt::AlignTop);
  label->setFont(systemFont(points, weight));
  label->setFixedWidth(width);
  setTextColor(label, color);
  return label;
}

QWidget* stepRow(int number, const QString& text, int textWidth, Qt::Alignment alignment) {
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("step%1").arg(number));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  auto* badge = new QLabel(QString::number(number));
  badge->setObjectName(QStringLiteral("step%1Badge").arg(number));
  badge->setFixedSize(18, 18);
  badge->setAlignment(Qt::AlignCenter);
  badge->setFont(systemFont(11, QFont::Bold));
  badge->setStyleSheet(QStringLiteral("QLabel { background: %1; color: white; border-radius: 9px; }").arg(colors::accent().name()));
  badge->setAccessibleName(QStringLiteral("Step %1").arg(number));
  layout->addWidget(badge, 0, alignment);
  auto* label = wrappingLabel(text, 13, QFont::Normal, colors::label(), textWidth, Qt::AlignLeft);
  label->setObjectName(QStringLiteral("step%1Text").arg(number));
  layout->addWidget(label, 0, alignment);
  return row;
}

QPushButton* linkButton(const QString& title, int points) {
  auto* button = new QPushButton(title);
  button->setFlat(true);
  button->setFont(systemFont(points));
  button->setCursor(Qt::PointingHandCursor);
  // Borderless, as a link: only its text, in the link colour.
  button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: %1; text-align: left; }"
                                       "QPushButton:disabled { color: %2; }")
                            .arg(colors::link().name(), colors::secondaryLabel().name(QColor::HexArgb)));
  return button;
}

QPixmap scaledImage(const QPixmap& image, int points) {
  const qreal ratio = qApp != nullptr ? qApp->devicePixelRatio() : 1.0;
  QPixmap scaled = image.scaled(QSize(points, points) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  scaled.setDevicePixelRatio(ratio);
  return scaled;
}

QLabel* imageView(const QPixmap& image, int points, const QString& name) {
  auto* view = new QLabel;
  view->setFixedSize(points, points);
  view->setAlignment(Qt::AlignCenter);
  if (!image.isNull()) view->setPixmap(scaledImage(image, points));
  view->setAccessibleName(name);
  return view;
}

QPixmap applicationIcon(const std::string& bundlePath) {
  return QPixmap(QString::fromStdString(bundlePath + "/Contents/Resources/" + appIconResource));
}

QPixmap checkmarkSymbol(int points, const QColor& tint) {
  // The symbol's circle fills its point size; its stroke is semibold.
  const qreal ratio = qApp != nullptr ? qApp->devicePixelRatio() : 1.0;
  QPixmap image(QSize(points, points) * ratio);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(tint);
  painter.drawEllipse(QRectF(0.5, 0.5, points - 1.0, points - 1.0));
  QPainterPath check;
  check.moveTo(points * 0.28, points * 0.52);
  check.lineTo(points * 0.44, points * 0.68);
  check.lineTo(points * 0.73, points * 0.35);
  QPen pen(Qt::white, points * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(check);
  return image;
}

namespace {

// A transparent square `points` across, at the screen's pixel density, to draw on.
QPixmap blank(int points) {
  const qreal ratio = qApp != nullptr ? qApp->devicePixelRatio() : 1.0;
  QPixmap pixmap(QSize(points, points) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  return pixmap;
}

}  // namespace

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

QPixmap handDrawSymbol(int points, const QColor& tint) {
  const qreal side = points;
  QPixmap pixmap = blank(points);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(tint, side * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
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

Spinner::Spinner(QWidget* parent, int points) : QProgressBar(parent), timer_(new QTimer(this)) {
  setRange(0, 0);
  setTextVisible(false);
  setFixedSize(points, points);
  QSizePolicy policy = sizePolicy();
  policy.setRetainSizeWhenHidden(true);
  setSizePolicy(policy);
  timer_->setInterval(80);
  connect(timer_, &QTimer::timeout, this, [this] {
    step_ = (step_ + 1) % 12;
    update();
  });
  hide();
}

void Spinner::startAnimation() {
  show();
  timer_->start();
}

void Spinner::stopAnimation() {
  timer_->stop();
  hide();
}

bool Spinner::animating() const { return timer_->isActive(); }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(width() / 2.0, height() / 2.0);
  const qreal outer = std::min(width(), height()) / 2.0;
  for (int i = 0; i < 12; ++i) {
    // The spoke at the head of the turn darkest, fading behind it.
    const int age = (step_ - i + 12) % 12;
    QColor color = colors::label();
    color.setAlphaF(std::max(0.15, 0.85 - age * 0.07));
    painter.setPen(QPen(color, outer * 0.2, Qt::SolidLine, Qt::RoundCap));
    const qreal angle = i * 30.0 * M_PI / 180.0;
    painter.drawLine(QPointF(std::sin(angle) * outer * 0.45, -std::cos(angle) * outer * 0.45),
                     QPointF(std::sin(angle) * outer * 0.85, -std::cos(angle) * outer * 0.85));
  }
}

std::unique_ptr<QWidget> newWindow(const char* objectName, const char* title) {
  auto window = std::make_unique<QWidget>(
      nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  window->setObjectName(objectName);
  window->setWindowTitle(title);
  window->setAccessibleName(title);
  return window;
}

QVBoxLayout* contentStack(QWidget* window, int width, const QMargins& margins, QWidget*& content) {
  auto* outer = new QVBoxLayout(window);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSizeConstraint(QLayout::SetFixedSize);
  content = new QWidget;
  content->setObjectName("content");
  content->setFixedWidth(width);
  outer->addWidget(content);
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(margins);
  return stack;
}

void clearStack(QVBoxLayout* stack) {
  while (QLayoutItem* item = stack->takeAt(0)) {
    if (QWidget* view = item->widget()) {
      view->hide();
      view->deleteLater();
    }
    delete item;
  }
}

void centre(QWidget* window) {
  QScreen* screen = window->screen() != nullptr ? window->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  const QSize size = window->frameGeometry().size();
  window->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
}

}  // namespace core
