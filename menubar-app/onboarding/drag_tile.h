// The tile in the Full Disk Access window that stands for one application bundle and can be
// dragged out of the window, straight into the Full Disk Access list, as the bundle's file URL.
#pragma once

#include <QWidget>

#include <functional>
#include <string>

class QDrag;
class QMimeData;

namespace platform {
class Workspace;
}

namespace onboarding {

class AppDragTile : public QWidget {
 public:
  // `url`: the file URL of the application bundle; its icon is the one the workspace shows.
  AppDragTile(std::string url, platform::Workspace& workspace);
  ~AppDragTile() override;

  const std::string url;

  // The tile itself for any point inside its frame (`point` in the parent's coordinates),
  // nothing otherwise: its labels and images never take a press of their own.
  QWidget* hitTest(const QPoint& point);
  // Pressing on the tile never drags the window, although the window moves by its background.
  bool mouseDownCanMoveWindow() const { return false; }
  // A press while the window is inactive already counts.
  bool acceptsFirstMouse() const { return true; }

  // What the drag offers a drop target outside this application, and inside it (nothing).
  static Qt::DropActions sourceOperations(bool outsideApplication);

  // Runs a dragging session to its end (a drop or a cancellation); tests put a recorder here.
  std::function<void(QDrag&)> beginDraggingSession;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPixmap icon_;
  // What the tile's drag carries while one runs: nothing inside this application takes it.
  const QMimeData* dragging_ = nullptr;
};

}  // namespace onboarding
