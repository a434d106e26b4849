#include "macsim/workspace/finder/finder_window.h"

#include <QDir>
#include <QDrag>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMimeData>
#include <QPainterPath>
#include <QPainter>
#include <QShortcut>
#include <QVBoxLayout>

#include "macsim/workspace/ui/standin.h"
#include "macsim/workspace/workspace.h"

namespace macsim::finder {

RevealTarget revealTarget(const QString& path) {
  QString clean = QDir::cleanPath(path);
  const QFileInfo info(clean);
  const QString folder = info.path();
  return {folder.isEmpty() ? QString("/") : folder, info.fileName()};
}

namespace {

constexpr int gridWidth = 112;
constexpr int gridHeight = 88;
constexpr int visibleRows = 3;

QPixmap drawnIcon(bool folder, int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  if (folder) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(92, 163, 230));
    p.drawRoundedRect(QRectF(s * 0.08, s * 0.2, s * 0.38, s * 0.2), s * 0.05, s * 0.05);
    p.setBrush(QColor(116, 183, 242));
    p.drawRoundedRect(QRectF(s * 0.08, s * 0.28, s * 0.84, s * 0.56), s * 0.06, s * 0.06);
  } else {
    QPainterPath page;
    page.moveTo(s * 0.22, s * 0.08);
    page.lineTo(s * 0.62, s * 0.08);
    page.lineTo(s * 0.8, s * 0.26);
    page.lineTo(s * 0.8, s * 0.92);
    page.lineTo(s * 0.22, s * 0.92);
    page.closeSubpath();
    p.setPen(QPen(QColor(170, 170, 176), 1));
    p.setBrush(Qt::white);
    p.drawPath(page);
    p.setBrush(QColor(228, 228, 232));
    QPainterPath corner;
    corner.moveTo(s * 0.62, s * 0.08);
    corner.lineTo(s * 0.62, s * 0.26);
    corner.lineTo(s * 0.8, s * 0.26);
    corner.closeSubpath();
    p.drawPath(corner);
    p.setPen(QPen(QColor(200, 200, 206), 1));
    for (int i = 0; i < 4; ++i) p.drawLine(QPointF(s * 0.32, s * (0.42 + i * 0.12)), QPointF(s * 0.7, s * (0.42 + i * 0.12)));
  }
  return pixmap;
}

}  // namespace

QIcon FinderIcons::icon(IconType type) const { return QIcon(drawnIcon(type == Folder || type == Drive, 64)); }

QIcon FinderIcons::icon(const QFileInfo& info) const {
  if (info.isDir() && info.fileName().endsWith(".app"))
    return QIcon(standin::bundleIcon(info.absoluteFilePath(), info.completeBaseName(), 64));
  return QIcon(drawnIcon(info.isDir(), 64));
}

void ItemView::startDrag(Qt::DropActions) {
  const QModelIndexList indexes = selectedIndexes();
  if (indexes.isEmpty()) return;
  QMimeData* data = model()->mimeData(indexes);
  if (data == nullptr) return;
  auto* drag = new QDrag(this);
  drag->setMimeData(data);
  const QIcon icon = model()->data(indexes.first(), Qt::DecorationRole).value<QIcon>();
  if (!icon.isNull()) {
    drag->setPixmap(icon.pixmap(48, 48));
    drag->setHotSpot(QPoint(24, 24));
  }
  // What is dragged from here stays here: copy or link only.
  drag->exec(Qt::CopyAction | Qt::LinkAction, Qt::CopyAction);
}

FinderWindow::FinderWindow(const QString& folder, std::function<void(const QString&)> open, QWidget* parent)
    : QWidget(parent), folder_(QDir::cleanPath(folder)), open_(std::move(open)) {
  setObjectName("finderWindow");
  const QString name = folder_ == "/" ? QString("Macintosh HD") : QFileInfo(folder_).fileName();
  setWindowTitle(name);
  if (!open_)
    open_ = [](const QString& path) { (void)workspace::openFile(path.toStdString()); };

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* bar = new QWidget;
  bar->setObjectName("finderBar");
  bar->setAttribute(Qt::WA_StyledBackground);
  bar->setStyleSheet("QWidget#finderBar { background: #ececee; border-bottom: 1px solid #d4d4d6; }"
                     "QLabel { font-size: 13px; font-weight: bold; color: #1d1d1f; }");
  bar->setFixedHeight(38);
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(14, 0, 14, 0);
  auto* title = new QLabel(name);
  title->setObjectName("finderTitle");
  barLayout->addWidget(title);
  barLayout->addStretch(1);
  layout->addWidget(bar);

  model_ = new QFileSystemModel(this);
  model_->setFilter(QDir::AllEntries | QDir::NoDotAndDotDot);
  model_->setReadOnly(true);
  // One for every window, alive as long as the models that ask it (their readers are threads).
  static FinderIcons icons;
  model_->setIconProvider(&icons);
  view_ = new ItemView;
  view_->setObjectName("finderItems");
  view_->setModel(model_);
  view_->setRootIndex(model_->setRootPath(folder_));
  view_->setViewMode(QListView::IconMode);
  view_->setIconSize(QSize(48, 48));
  view_->setGridSize(QSize(gridWidth, gridHeight));
  view_->setWordWrap(true);
  view_->setResizeMode(QListView::Adjust);
  view_->setMovement(QListView::Static);
  view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  view_->setDragEnabled(true);
  view_->setDragDropMode(QAbstractItemView::DragOnly);
  view_->setFrameShape(QFrame::NoFrame);
  view_->setStyleSheet("QListView { background: white; }");
  layout->addWidget(view_, 1);

  status_ = new QLabel;
  status_->setObjectName("finderStatus");
  status_->setStyleSheet("QLabel { background: #f5f5f7; border-top: 1px solid #e2e2e5; color: #6e6e73; "
                         "font-size: 11px; padding: 3px 12px; }");
  status_->setFixedHeight(22);
  layout->addWidget(status_);
  // Whole rows of icons: a row cut in half shows icons without their names.
  resize(560, bar->height() + visibleRows * gridHeight + status_->height());
  // Command-W, as the Finder closes its windows.
  new QShortcut(QKeySequence::Close, this, [this] { close(); });

  connect(model_, &QFileSystemModel::directoryLoaded, this, [this](const QString& loaded) {
    if (QDir::cleanPath(loaded) != folder_) return;
    model_->sort(0);
    const int count = model_->rowCount(view_->rootIndex());
    status_->setText(count == 1 ? QString("1 item") : QString("%1 items").arg(count));
    applySelection();
  });
  connect(view_, &QListView::doubleClicked, this, [this](const QModelIndex& index) {
    open_(model_->filePath(index));
  });
}

void FinderWindow::select(const QStringList& names) {
  wanted_ = names;
  applySelection();
}

void FinderWindow::applySelection() {
  if (wanted_.isEmpty()) return;
  QItemSelection selection;
  QModelIndex first;
  for (const QString& name : wanted_) {
    const QModelIndex index = model_->index(folder_ + (folder_ == "/" ? "" : "/") + name);
    if (!index.isValid() || index.parent() != view_->rootIndex()) continue;
    selection.select(index, index);
    if (!first.isValid()) first = index;
  }
  if (!first.isValid()) return;  // not read yet: directoryLoaded comes back here
  view_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
  view_->selectionModel()->setCurrentIndex(first, QItemSelectionModel::NoUpdate);
  view_->scrollTo(first);
  view_->setFocus();
}

QStringList FinderWindow::selectedNames() const {
  QStringList names;
  for (const QModelIndex& index : view_->selectionModel()->selectedIndexes()) names << model_->fileName(index);
  names.sort();
  return names;
}

QRect FinderWindow::selectionOnScreen() const {
  const QModelIndexList selected = view_->selectionModel()->selectedIndexes();
  if (selected.isEmpty()) return {};
  const QRect r = view_->visualRect(selected.first()).intersected(view_->viewport()->rect());
  if (r.isEmpty()) return {};
  return QRect(view_->viewport()->mapToGlobal(r.topLeft()), r.size());
}

}  // namespace macsim::finder
