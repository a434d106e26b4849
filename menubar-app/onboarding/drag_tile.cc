#include "menubar-app/onboarding/drag_tile.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QDrag>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>
#include <QVBoxLayout>

#include "menubar-app/core/window_style.h"
#include "menubar-app/onboarding/model/drag_tile.h"
#include "menubar-app/platform/workspace.h"

namespace onboarding {

namespace {

// The workspace's icon for the bundle, else the generic application icon.
QPixmap iconFor(platform::Workspace& workspace, const QString& path, int points) {
  if (const auto file = workspace.fileIcon(path.toStdString())) {
    QPixmap icon(QString::fromStdString(*file));
    if (!icon.isNull()) return icon;
  }
  return core::genericApplicationIcon(points);
}

Qt::DropActions dropActions(unsigned mask) {
  // The platform's generic operation has no counterpart of its own here: copy stands for it.
  Qt::DropActions actions;
  if (mask & (tile::copyOperation | tile::genericOperation)) actions |= Qt::CopyAction;
  if (mask & tile::linkOperation) actions |= Qt::LinkAction;
  return actions;
}

// To a screen reader the tile is one group named for the application it stands for, with the
// tooltip as its description.
QAccessibleInterface* tileAccessible(const QString&, QObject* object) {
  if (auto* tile = dynamic_cast<AppDragTile*>(object))
    return new QAccessibleWidget(tile, QAccessible::Grouping, tile::nameText);
  return nullptr;
}

}  // namespace

AppDragTile::AppDragTile(std::string bundleURL, platform::Workspace& workspace) : url(std::move(bundleURL)) {
  static const bool factory = (QAccessible::installFactory(tileAccessible), true);
  (void)factory;
  setObjectName("helperTile");
  setAccessibleName(tile::nameText);
  setToolTip(tile::toolTip);
  setCursor(Qt::OpenHandCursor);
  setAttribute(Qt::WA_Hover);

  const QString path = QUrl(QString::fromStdString(url)).toLocalFile();
  const QPixmap bundleIcon = iconFor(workspace, path, 48);
  // The drag's image: the icon, 48 points across.
  icon_ = core::scaledImage(bundleIcon, 48);
  auto* icon = core::imageView(bundleIcon, 40, tile::nameText);
  icon->setObjectName("helperTileIcon");

  auto* name = new QLabel(tile::nameText);
  name->setObjectName("helperTileName");
  name->setFont(core::systemFont(13, QFont::DemiBold));
  auto* hint = new QLabel(tile::hintText);
  hint->setObjectName("helperTileHint");
  hint->setFont(core::systemFont(11));
  core::setTextColor(hint, core::colors::secondaryLabel());
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->setContentsMargins(0, 0, 0, 0);
  texts->addWidget(name, 0, Qt::AlignLeft);
  texts->addWidget(hint, 0, Qt::AlignLeft);

  auto* drag = core::imageView(core::handDrawSymbol(20, core::colors::tertiaryLabel()), 20, tile::dragDescription);
  drag->setObjectName("helperTileDragHint");
  drag->setAccessibleDescription(tile::dragDescription);

  auto* row = new QHBoxLayout(this);
  row->setSpacing(12);
  row->setContentsMargins(12, 10, 12, 10);
  row->addWidget(icon, 0, Qt::AlignVCenter);
  row->addLayout(texts, 1);
  row->addWidget(drag, 0, Qt::AlignVCenter);

  // Every press lands on the tile itself.
  for (QWidget* child : {static_cast<QWidget*>(icon), static_cast<QWidget*>(name), static_cast<QWidget*>(hint),
                         static_cast<QWidget*>(drag)})
    child->setAttribute(Qt::WA_TransparentForMouseEvents);

  beginDraggingSession = [](QDrag& drag) { drag.exec(sourceOperations(true), Qt::CopyAction); };
}

AppDragTile::~AppDragTile() = default;

Qt::DropActions AppDragTile::sourceOperations(bool outsideApplication) {
  return dropActions(tile::sourceOperationMask(outsideApplication));
}

QWidget* AppDragTile::hitTest(const QPoint& point) { return geometry().contains(point) ? this : nullptr; }

void AppDragTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(core::colors::separator(), 1));
  painter.setBrush(core::colors::controlBackground());
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

void AppDragTile::mousePressEvent(QMouseEvent* event) {
  // Taken here, so that the press never reaches the window's background.
  event->accept();
}

void AppDragTile::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton) || dragging_ != nullptr) return;
  auto* drag = new QDrag(this);
  auto* data = new QMimeData;
  data->setUrls({QUrl(QString::fromStdString(url))});
  drag->setMimeData(data);
  drag->setPixmap(icon_);
  drag->setHotSpot(QPoint(24, 24));

  dragging_ = data;
  qApp->installEventFilter(this);
  beginDraggingSession(*drag);
  qApp->removeEventFilter(this);
  dragging_ = nullptr;
  // Not deleted here: a drop target asks for the data after the session has ended, and the
  // system lets go of the drag once it has it (else it goes with the tile).
}

bool AppDragTile::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (dragging_ != nullptr && (type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::Drop)) {
    auto* drop = static_cast<QDropEvent*>(event);
    const bool ours = drop->mimeData() == dragging_ || drop->source() == this;
    if (ours && !(sourceOperations(false) & drop->proposedAction())) {
      drop->setDropAction(Qt::IgnoreAction);
      drop->ignore();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace onboarding
