// The look the application's windows share, in the platform's terms: its semantic colours (as
// macOS draws them in the light appearance), the system font at a size in points (one point a
// pixel, as on a Mac at 1x), labels, link buttons, the application icons, the system symbols
// and a spinning indicator.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>

#include <memory>
#include <string>

class QTimer;

namespace core {

namespace colors {
QColor label();
QColor secondaryLabel();
QColor tertiaryLabel();
QColor separator();
QColor controlBackground();
// The quaternary label colour with the given alpha in place of its own.
QColor quaternaryLabel(double alpha);
QColor systemRed();
QColor systemGreen();
QColor accent();
QColor link();
}  // namespace colors

// The system font at `points` and `weight`; the fixed-pitch one for monospaced text.
QFont systemFont(int points, QFont::Weight weight = QFont::Normal);
QFont monospacedFont(int points);

// A label's text colour.
void setTextColor(QWidget* widget, const QColor& color);
QColor textColor(const QWidget* widget);

// A multi-line, non-editable label that wraps at `width` points, in the system font.
QLabel* wrappingLabel(const QString& text, int points, QFont::Weight weight, const QColor& color, int width,
                      Qt::Alignment alignment = Qt::AlignHCenter);

// A numbered instruction: a round 18-point badge in the accent colour with the number, read as
// "Step N", and the text beside it, 10 points apart, wrapping at `textWidth`; both aligned by
// `alignment`.
QWidget* stepRow(int number, const QString& text, int textWidth, Qt::Alignment alignment);

// A borderless button in the link colour.
QPushButton* linkButton(const QString& title, int points);

// `image` scaled to fit `points` by `points`, at the screen's pixel density.
QPixmap scaledImage(const QPixmap& image, int points);

// An image view of `points` by `points` showing `image`, read by a screen reader as `name`.
QLabel* imageView(const QPixmap& image, int points, const QString& name);

// The application's own icon (Contents/Resources of the running bundle); empty when missing.
QPixmap applicationIcon(const std::string& bundlePath);

// The icon the system shows for an application without one of its own, `points` across.
QPixmap genericApplicationIcon(int points);

// The system symbol "checkmark.circle.fill" at a symbol size of `points`, semibold, tinted.
QPixmap checkmarkSymbol(int points, const QColor& tint);

// The system symbol "hand.draw" (an open hand drawing a stroke) at `points`, tinted.
QPixmap handDrawSymbol(int points, const QColor& tint);

// An indeterminate spinner `points` across (16 small, 32 regular), invisible (keeping its place)
// while stopped.
class Spinner : public QProgressBar {
 public:
  explicit Spinner(QWidget* parent = nullptr, int points = 16);
  void startAnimation();
  void stopAnimation();
  bool animating() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QTimer* timer_;
  int step_ = 0;
};

// A new top-level window: titled and closable, neither minimizable nor resizable.
std::unique_ptr<QWidget> newWindow(const char* objectName, const char* title);

// The window's content: a view exactly `width` points wide filling the window, which is as large
// as the view and follows its size, holding a vertical stack with `margins`; the stack, and the
// view in `content`.
QVBoxLayout* contentStack(QWidget* window, int width, const QMargins& margins, QWidget*& content);

// Takes every view out of `stack` and lets it go.
void clearStack(QVBoxLayout* stack);

// Centres `window` on the screen it is on (the primary one when it has none yet).
void centre(QWidget* window);

}  // namespace core
