#include "menubar-app/core/window_style.h"

#include <QFontDatabase>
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
QColor separator() { return QColor(0, 0, 0, 26); }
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

QLabel* imageView(const QPixmap& image, int points, const QString& name) {
  auto* view = new QLabel;
  view->setFixedSize(points, points);
  view->setAlignment(Qt::AlignCenter);
  if (!image.isNull()) {
    const qreal ratio = qApp != nullptr ? qApp->devicePixelRatio() : 1.0;
    QPixmap scaled = image.scaled(QSize(points, points) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(ratio);
    view->setPixmap(scaled);
  }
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

Spinner::Spinner(QWidget* parent) : QProgressBar(parent), timer_(new QTimer(this)) {
  setRange(0, 0);
  setTextVisible(false);
  setFixedSize(16, 16);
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
