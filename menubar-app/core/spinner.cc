#include "menubar-app/core/spinner.h"

#include <QPainter>

namespace core {

namespace {

constexpr int ticks = 12;

}  // namespace

Spinner::Spinner(Size size, QWidget* parent) : QProgressBar(parent), size_(size) {
  setRange(0, 0);
  setTextVisible(false);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  timer_.setInterval(1000 / ticks);
  connect(&timer_, &QTimer::timeout, this, [this] {
    step_ = (step_ + 1) % ticks;
    update();
  });
}

void Spinner::setAnimating(bool animating) {
  if (animating == timer_.isActive()) return;
  if (animating)
    timer_.start();
  else
    timer_.stop();
  update();
}

QSize Spinner::sizeHint() const { return size_ == Size::small ? QSize(16, 16) : QSize(32, 32); }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal side = std::min(width(), height());
  painter.translate(width() / 2.0, height() / 2.0);
  const QColor base = palette().color(QPalette::WindowText);
  QPen pen;
  pen.setWidthF(side / 10.0);
  pen.setCapStyle(Qt::RoundCap);
  for (int i = 0; i < ticks; ++i) {
    // The newest tick is darkest; a stopped spinner shows them all faint.
    const int age = (step_ - i + ticks) % ticks;
    QColor color = base;
    color.setAlphaF(animating() ? 1.0 - 0.8 * age / ticks : 0.25);
    pen.setColor(color);
    painter.setPen(pen);
    painter.save();
    painter.rotate(360.0 * i / ticks);
    painter.drawLine(QPointF(0, -side * 0.25), QPointF(0, -side * 0.45));
    painter.restore();
  }
}

}  // namespace core
