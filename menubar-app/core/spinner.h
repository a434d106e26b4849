// An indeterminate spinning progress indicator, as the platform draws one: a ring of fading
// ticks turning while it animates. It is a busy progress bar to the accessibility tree.
#pragma once

#include <QProgressBar>
#include <QTimer>

namespace core {

class Spinner : public QProgressBar {
 public:
  enum class Size { small, regular };  // 16 and 32 points across

  explicit Spinner(Size size, QWidget* parent = nullptr);

  void setAnimating(bool animating);
  bool animating() const { return timer_.isActive(); }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Size size_;
  int step_ = 0;
  QTimer timer_;
};

}  // namespace core
