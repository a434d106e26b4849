#include "macsim/settings/settings_window.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QThreadPool>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <memory>

#include "macsim/bundle/info_plist.h"
#include "macsim/workspace/ui/standin.h"

namespace macsim::settings {

namespace {

const char* const windowStyle = R"(
QWidget#settingsWindow { background: #f5f5f7; }
QWidget#sidebarPane { background: #e8e8ea; border-right: 1px solid #d4d4d6; }
QListWidget#sidebar { background: transparent; border: none; outline: none; font-size: 13px; }
QListWidget#sidebar::item { height: 30px; border-radius: 6px; padding-left: 4px; color: #1d1d1f; }
QListWidget#sidebar::item:selected { background: #0a64d8; color: white; }
QLabel#paneTitle { font-size: 15px; font-weight: bold; color: #1d1d1f; }
QToolButton#back { border: none; font-size: 20px; color: #5a5a5e; padding: 0 6px 2px 0; }
QToolButton#back:disabled { color: #c4c4c8; }
QFrame#headerLine, QFrame#rowLine { background: #e2e2e5; border: none; }
QFrame#group { background: white; border: 1px solid #dcdcdf; border-radius: 10px; }
QLabel[role="section"] { font-size: 13px; font-weight: bold; color: #1d1d1f; }
QLabel[role="caption"] { font-size: 11px; color: #6e6e73; }
QLabel[role="rowTitle"] { font-size: 13px; color: #1d1d1f; }
QLabel[role="rowDetail"] { font-size: 11px; color: #86868b; }
QLabel[role="chevron"] { font-size: 16px; color: #a1a1a6; }
QLabel[role="empty"] { font-size: 12px; color: #a1a1a6; padding: 12px; }
QLabel[role="message"] { font-size: 11px; color: #c9302c; }
QPushButton[role="row"] { border: none; background: transparent; text-align: left; padding: 0; }
QPushButton[role="row"]:pressed { background: #ececf0; }
QListWidget#fullDiskAccessList { background: transparent; border: none; outline: none; }
QListWidget#fullDiskAccessList::item { border-bottom: 1px solid #ececef; }
QListWidget#fullDiskAccessList::item:selected { background: #dce9fc; }
QToolButton[role="listButton"] { border: none; font-size: 15px; color: #3a3a3c; min-width: 26px; min-height: 22px; }
QToolButton[role="listButton"]:disabled { color: #c4c4c8; }
QToolButton[role="listButton"]:pressed { background: #e4e4e8; }
QScrollArea { background: transparent; border: none; }
QWidget#paneContent { background: transparent; }
)";

QLabel* makeLabel(const QString& text, const char* role, QWidget* parent = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setProperty("role", role);
  return label;
}

QFrame* makeLine(const char* name) {
  auto* line = new QFrame;
  line->setObjectName(name);
  line->setFixedHeight(1);
  return line;
}

// A rounded white group of rows, as the panes show them.
QFrame* makeGroup(QVBoxLayout*& rows) {
  auto* group = new QFrame;
  group->setObjectName("group");
  rows = new QVBoxLayout(group);
  rows->setContentsMargins(0, 2, 0, 2);
  rows->setSpacing(0);
  return group;
}

void addRow(QVBoxLayout* rows, QWidget* row) {
  if (rows->count() > 0) {
    auto* line = makeLine("rowLine");
    line->setContentsMargins(0, 0, 0, 0);
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(44, 0, 0, 0);
    layout->addWidget(line);
    rows->addWidget(holder);
  }
  rows->addWidget(row);
}

void clearRows(QVBoxLayout* rows) {
  while (QLayoutItem* item = rows->takeAt(0)) {
    // Out of the tree at once (a later lookup by name finds only the new rows), deleted later:
    // the switch whose click led here may be among them.
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    delete item;
  }
}

enum class Glyph { Gear, Hand, List, Folder, Letter };

// A settings icon: a rounded tile of `color` with a white glyph, in the manner of the sidebar.
QPixmap tile(Glyph glyph, const QColor& color, int size, const QString& letter = QString()) {
  const qreal ratio = qApp->devicePixelRatio();
  QPixmap pixmap(QSize(size, size) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient fill(0, 0, 0, size);
  fill.setColorAt(0, color.lighter(115));
  fill.setColorAt(1, color);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(0.5, 0.5, size - 1, size - 1), size * 0.24, size * 0.24);
  p.setBrush(Qt::white);
  const qreal s = size;
  switch (glyph) {
    case Glyph::Gear: {
      p.translate(s / 2, s / 2);
      for (int i = 0; i < 8; ++i) {
        p.drawRoundedRect(QRectF(-s * 0.07, -s * 0.36, s * 0.14, s * 0.2), 1, 1);
        p.rotate(45);
      }
      p.drawEllipse(QPointF(0, 0), s * 0.25, s * 0.25);
      p.setBrush(fill);
      p.drawEllipse(QPointF(0, 0), s * 0.1, s * 0.1);
      break;
    }
    case Glyph::Hand: {
      const qreal w = s * 0.1;
      for (int i = 0; i < 4; ++i)
        p.drawRoundedRect(QRectF(s * 0.28 + i * (w + s * 0.02), s * (i == 0 || i == 3 ? 0.26 : 0.2), w, s * 0.4), w / 2,
                          w / 2);
      p.drawRoundedRect(QRectF(s * 0.27, s * 0.45, s * 0.46, s * 0.32), s * 0.12, s * 0.12);
      QPainterPath thumb;
      thumb.addRoundedRect(QRectF(s * 0.16, s * 0.46, w, s * 0.26), w / 2, w / 2);
      p.save();
      p.translate(s * 0.21, s * 0.6);
      p.rotate(-35);
      p.translate(-s * 0.21, -s * 0.6);
      p.drawPath(thumb);
      p.restore();
      break;
    }
    case Glyph::List:
      for (int i = 0; i < 3; ++i) {
        p.drawEllipse(QPointF(s * 0.3, s * (0.32 + i * 0.18)), s * 0.05, s * 0.05);
        p.drawRoundedRect(QRectF(s * 0.4, s * (0.29 + i * 0.18), s * 0.34, s * 0.07), 1, 1);
      }
      break;
    case Glyph::Folder: {
      QPainterPath folder;
      folder.addRoundedRect(QRectF(s * 0.2, s * 0.34, s * 0.6, s * 0.4), s * 0.05, s * 0.05);
      folder.addRoundedRect(QRectF(s * 0.2, s * 0.27, s * 0.24, s * 0.12), s * 0.04, s * 0.04);
      p.drawPath(folder.simplified());
      break;
    }
    case Glyph::Letter: {
      p.setPen(Qt::white);
      QFont font = p.font();
      font.setBold(true);
      font.setPixelSize(static_cast<int>(s * 0.5));
      p.setFont(font);
      p.drawText(QRectF(0, 0, s, s), Qt::AlignCenter, letter);
      break;
    }
  }
  return pixmap;
}

QLabel* iconLabel(const QPixmap& pixmap) {
  auto* label = new QLabel;
  label->setPixmap(pixmap);
  label->setFixedSize(pixmap.size() / pixmap.devicePixelRatio());
  return label;
}

// A row that leads to another pane: icon, title, chevron.
QPushButton* linkRow(const QPixmap& icon, const QString& title, const QString& name) {
  auto* row = new QPushButton;
  row->setProperty("role", "row");
  row->setObjectName(name);
  row->setCursor(Qt::PointingHandCursor);
  row->setMinimumHeight(38);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(12, 6, 12, 6);
  layout->setSpacing(10);
  layout->addWidget(iconLabel(icon));
  layout->addWidget(makeLabel(title, "rowTitle"), 1);
  layout->addWidget(makeLabel(QString::fromUtf8("\u203a"), "chevron"));
  for (QLabel* label : row->findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return row;
}

// A pane's content in a scroll area, with the usual margins.
QWidget* scrollingPane(QVBoxLayout*& content) {
  auto* area = new QScrollArea;
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  auto* inner = new QWidget;
  inner->setObjectName("paneContent");
  content = new QVBoxLayout(inner);
  content->setContentsMargins(24, 18, 24, 20);
  content->setSpacing(8);
  area->setWidget(inner);
  area->viewport()->setAutoFillBackground(false);
  return area;
}

QColor categoryColor(const std::string& anchor) {
  static const QColor palette[] = {QColor(52, 120, 246), QColor(255, 149, 0), QColor(255, 59, 48),
                                   QColor(52, 199, 89),  QColor(175, 82, 222), QColor(90, 200, 250)};
  return palette[std::hash<std::string>{}(anchor) % 6];
}

std::string registrationKey(const Registration& r) { return r.bundle + "\n" + r.plist.value_or(""); }

}  // namespace

ApplicationDropList::ApplicationDropList(QWidget* parent) : QListWidget(parent) {
  setObjectName("fullDiskAccessList");
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  setDropIndicatorShown(false);
  setDragDropMode(QAbstractItemView::DropOnly);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setMinimumHeight(190);
}

QStringList ApplicationDropList::applicationsIn(const QList<QUrl>& urls) {
  QStringList bundles;
  for (const QUrl& url : urls) {
    if (!url.isLocalFile()) return {};
    QString path = QFileInfo(url.toLocalFile()).absoluteFilePath();
    while (path.size() > 1 && path.endsWith('/')) path.chop(1);
    if (!path.endsWith(".app") || !QFileInfo(path).isDir()) return {};
    bundles << path;
  }
  return bundles;
}

void ApplicationDropList::dragEnterEvent(QDragEnterEvent* event) {
  const bool accepted = event->mimeData()->hasUrls() && !applicationsIn(event->mimeData()->urls()).isEmpty() &&
                        (event->possibleActions() & (Qt::CopyAction | Qt::LinkAction));
  if (!accepted) {
    event->ignore();
    return;
  }
  event->setDropAction((event->possibleActions() & Qt::CopyAction) ? Qt::CopyAction : Qt::LinkAction);
  event->accept();
  dropping_ = true;
  viewport()->update();
}

void ApplicationDropList::dragMoveEvent(QDragMoveEvent* event) {
  if (!dropping_) {
    event->ignore();
    return;
  }
  event->setDropAction((event->possibleActions() & Qt::CopyAction) ? Qt::CopyAction : Qt::LinkAction);
  event->accept();
}

void ApplicationDropList::dropEvent(QDropEvent* event) {
  dropping_ = false;
  viewport()->update();
  const QStringList bundles = applicationsIn(event->mimeData()->urls());
  if (bundles.isEmpty()) {
    event->ignore();
    return;
  }
  event->setDropAction((event->possibleActions() & Qt::CopyAction) ? Qt::CopyAction : Qt::LinkAction);
  event->accept();
  emit applicationsDropped(bundles);
}

void ApplicationDropList::paintEvent(QPaintEvent* event) {
  QListWidget::paintEvent(event);
  QPainter p(viewport());
  if (count() == 0) {
    p.setPen(QColor(161, 161, 166));
    p.drawText(viewport()->rect(), Qt::AlignCenter, "No Items");
  }
  if (dropping_) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(10, 100, 216), 2));
    p.setBrush(QColor(10, 100, 216, 20));
    p.drawRoundedRect(QRectF(viewport()->rect()).adjusted(2, 2, -2, -2), 6, 6);
  }
}

SettingsWindow::SettingsWindow(SettingsService& service, Options options, QWidget* parent)
    : QWidget(parent), service_(service), options_(std::move(options)) {
  setObjectName("settingsWindow");
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(windowStyle);
  resize(780, 580);
  setMinimumSize(680, 460);
  if (!options_.chooseApplications)
    options_.chooseApplications = [](QWidget* parentWidget) {
      QFileDialog dialog(parentWidget, "Choose an application", "/Applications");
      dialog.setFileMode(QFileDialog::Directory);
      dialog.setOption(QFileDialog::ShowDirsOnly, true);
      dialog.setOption(QFileDialog::DontUseNativeDialog, true);
      dialog.setLabelText(QFileDialog::Accept, "Open");
      if (dialog.exec() != QDialog::Accepted) return QStringList();
      QStringList apps;
      for (const QString& path : dialog.selectedFiles())
        if (path.endsWith(".app")) apps << path;
      return apps;
    };

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* sidebarPane = new QWidget;
  sidebarPane->setObjectName("sidebarPane");
  sidebarPane->setAttribute(Qt::WA_StyledBackground);
  sidebarPane->setFixedWidth(220);
  auto* sidebarLayout = new QVBoxLayout(sidebarPane);
  sidebarLayout->setContentsMargins(10, 14, 10, 10);
  sidebar_ = new QListWidget;
  sidebar_->setObjectName("sidebar");
  sidebar_->setIconSize(QSize(20, 20));
  sidebar_->setSpacing(1);
  auto* generalItem = new QListWidgetItem(QIcon(tile(Glyph::Gear, QColor(142, 142, 147), 20)), "General");
  auto* privacyItem = new QListWidgetItem(QIcon(tile(Glyph::Hand, QColor(10, 110, 230), 20)), "Privacy & Security");
  sidebar_->addItem(generalItem);
  sidebar_->addItem(privacyItem);
  sidebarLayout->addWidget(sidebar_);
  layout->addWidget(sidebarPane);
  connect(sidebar_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    showPane(sidebar_->row(item) == 0 ? PaneAddress{Pane::General, ""} : PaneAddress{Pane::PrivacySecurity, ""});
  });

  auto* main = new QWidget;
  auto* mainLayout = new QVBoxLayout(main);
  mainLayout->setContentsMargins(0, 0, 0, 0);
  mainLayout->setSpacing(0);
  auto* header = new QWidget;
  header->setFixedHeight(48);
  auto* headerLayout = new QHBoxLayout(header);
  headerLayout->setContentsMargins(14, 0, 14, 0);
  back_ = new QToolButton;
  back_->setObjectName("back");
  back_->setText(QString::fromUtf8("\u2039"));
  back_->setToolTip("Back");
  title_ = new QLabel;
  title_->setObjectName("paneTitle");
  headerLayout->addWidget(back_);
  headerLayout->addWidget(title_, 1);
  mainLayout->addWidget(header);
  mainLayout->addWidget(makeLine("headerLine"));
  connect(back_, &QToolButton::clicked, this, [this] {
    if (pane_.pane == Pane::LoginItems) showPane({Pane::General, ""});
    else if (pane_.pane == Pane::FullDiskAccess || pane_.pane == Pane::PrivacyCategory)
      showPane({Pane::PrivacySecurity, ""});
  });

  stack_ = new QStackedWidget;
  general_ = buildGeneral();
  loginItems_ = buildLoginItems();
  privacy_ = buildPrivacy();
  fullDiskAccess_ = buildFullDiskAccess();
  category_ = buildCategory();
  for (QWidget* pane : {general_, loginItems_, privacy_, fullDiskAccess_, category_}) stack_->addWidget(pane);
  mainLayout->addWidget(stack_, 1);
  layout->addWidget(main, 1);

  rebuildLoginItems();
  rebuildFullDiskAccess();
  poll_.setInterval(options_.pollMs);
  connect(&poll_, &QTimer::timeout, this, &SettingsWindow::refresh);
  poll_.start();
  showPane({Pane::General, ""});
}

template <typename Work, typename Done>
void SettingsWindow::inBackground(Work work, Done done) {
  QPointer<SettingsWindow> self(this);
  QThreadPool::globalInstance()->start([self, work = std::move(work), done = std::move(done)]() mutable {
    auto result = std::make_shared<decltype(work())>(work());
    QMetaObject::invokeMethod(
        qApp, [self, result, done]() mutable {
          if (self) done(*result);
        },
        Qt::QueuedConnection);
  });
}

QWidget* SettingsWindow::buildGeneral() {
  QVBoxLayout* content = nullptr;
  QWidget* pane = scrollingPane(content);
  QVBoxLayout* rows = nullptr;
  content->addWidget(makeGroup(rows));
  QPushButton* loginItems =
      linkRow(tile(Glyph::List, QColor(142, 142, 147), 24), "Login Items & Extensions", "generalLoginItems");
  connect(loginItems, &QPushButton::clicked, this, [this] { showPane({Pane::LoginItems, ""}); });
  addRow(rows, loginItems);
  content->addStretch(1);
  return pane;
}

QWidget* SettingsWindow::buildLoginItems() {
  QVBoxLayout* content = nullptr;
  QWidget* pane = scrollingPane(content);
  content->addWidget(makeLabel("Open at Login", "section"));
  content->addWidget(makeLabel("These items open when you log in.", "caption"));
  content->addWidget(makeGroup(openAtLoginRows_));
  content->addSpacing(14);
  content->addWidget(makeLabel("Allow in the Background", "section"));
  auto* caption = makeLabel(
      "Applications add background items to do their work when they are not open. Items that affect all "
      "users need an administrator\u2019s approval.",
      "caption");
  caption->setWordWrap(true);
  content->addWidget(caption);
  content->addWidget(makeGroup(backgroundRows_));
  loginItemsMessage_ = makeLabel("", "message");
  loginItemsMessage_->setObjectName("loginItemsMessage");
  loginItemsMessage_->setWordWrap(true);
  loginItemsMessage_->hide();
  content->addWidget(loginItemsMessage_);
  content->addStretch(1);
  return pane;
}

QWidget* SettingsWindow::buildPrivacy() {
  QVBoxLayout* content = nullptr;
  QWidget* pane = scrollingPane(content);
  content->addWidget(makeLabel("Privacy", "section"));
  QVBoxLayout* rows = nullptr;
  content->addWidget(makeGroup(rows));
  for (const auto& category : privacyCategories()) {
    const std::string anchor = category.anchor;
    const QPixmap icon = anchor == "Privacy_AllFiles" || anchor == "Privacy_FilesAndFolders"
                             ? tile(Glyph::Folder, QColor(52, 120, 246), 24)
                             : tile(Glyph::Letter, categoryColor(anchor), 24, QString(category.title).left(1));
    QPushButton* row = linkRow(icon, category.title, QString("privacyCategory:") + category.anchor);
    connect(row, &QPushButton::clicked, this, [this, anchor] {
      showPane(anchor == "Privacy_AllFiles" ? PaneAddress{Pane::FullDiskAccess, ""}
                                            : PaneAddress{Pane::PrivacyCategory, anchor});
    });
    addRow(rows, row);
  }
  content->addStretch(1);
  return pane;
}

QWidget* SettingsWindow::buildFullDiskAccess() {
  QVBoxLayout* content = nullptr;
  QWidget* pane = scrollingPane(content);
  auto* caption = makeLabel(
      "Allow the applications below to read and change every file on this Mac, the data of other "
      "applications and the administrative settings of all users.",
      "caption");
  caption->setWordWrap(true);
  content->addWidget(caption);

  QVBoxLayout* group = nullptr;
  content->addWidget(makeGroup(group));
  accessList_ = new ApplicationDropList;
  group->addWidget(accessList_);
  group->addWidget(makeLine("rowLine"));
  auto* buttons = new QWidget;
  auto* buttonsLayout = new QHBoxLayout(buttons);
  buttonsLayout->setContentsMargins(6, 2, 6, 2);
  buttonsLayout->setSpacing(0);
  auto* add = new QToolButton;
  add->setObjectName("addApplication");
  add->setProperty("role", "listButton");
  add->setText("+");
  add->setToolTip("Add an application");
  remove_ = new QToolButton;
  remove_->setObjectName("removeApplication");
  remove_->setProperty("role", "listButton");
  remove_->setText(QString::fromUtf8("\u2212"));
  remove_->setToolTip("Remove the selected application");
  remove_->setEnabled(false);
  buttonsLayout->addWidget(add);
  buttonsLayout->addWidget(makeLine("rowLine"));
  buttonsLayout->addWidget(remove_);
  buttonsLayout->addStretch(1);
  group->addWidget(buttons);
  accessMessage_ = makeLabel("", "message");
  accessMessage_->setObjectName("fullDiskAccessMessage");
  accessMessage_->setWordWrap(true);
  accessMessage_->hide();
  content->addWidget(accessMessage_);
  content->addStretch(1);

  connect(accessList_, &ApplicationDropList::applicationsDropped, this, &SettingsWindow::grantAll);
  connect(accessList_, &QListWidget::itemSelectionChanged, this,
          [this] { remove_->setEnabled(!accessList_->selectedItems().isEmpty()); });
  connect(add, &QToolButton::clicked, this, [this] {
    const QStringList chosen = options_.chooseApplications(this);
    if (!chosen.isEmpty()) grantAll(chosen);
  });
  connect(remove_, &QToolButton::clicked, this, &SettingsWindow::removeSelected);
  return pane;
}

QWidget* SettingsWindow::buildCategory() {
  QVBoxLayout* content = nullptr;
  QWidget* pane = scrollingPane(content);
  categoryCaption_ = makeLabel("", "caption");
  categoryCaption_->setWordWrap(true);
  content->addWidget(categoryCaption_);
  QVBoxLayout* rows = nullptr;
  content->addWidget(makeGroup(rows));
  auto* empty = makeLabel("No Items", "empty");
  empty->setAlignment(Qt::AlignCenter);
  rows->addWidget(empty);
  content->addStretch(1);
  return pane;
}

void SettingsWindow::showPane(const PaneAddress& pane) {
  pane_ = pane;
  switch (pane.pane) {
    case Pane::General: stack_->setCurrentWidget(general_); break;
    case Pane::LoginItems: stack_->setCurrentWidget(loginItems_); break;
    case Pane::PrivacySecurity: stack_->setCurrentWidget(privacy_); break;
    case Pane::FullDiskAccess: stack_->setCurrentWidget(fullDiskAccess_); break;
    case Pane::PrivacyCategory:
      categoryCaption_->setText(QString::fromStdString("Applications that have asked to use " + titleOf(pane) +
                                                       " appear here."));
      stack_->setCurrentWidget(category_);
      break;
  }
  const QString title = QString::fromStdString(titleOf(pane));
  title_->setText(title);
  setWindowTitle(title);
  back_->setEnabled(pane.pane != Pane::General && pane.pane != Pane::PrivacySecurity);
  const bool general = pane.pane == Pane::General || pane.pane == Pane::LoginItems;
  sidebar_->setCurrentRow(general ? 0 : 1);
  refresh();
}

void SettingsWindow::openAddress(const QString& url) {
  if (const auto pane = paneForAddress(url.toStdString())) showPane(*pane);
  bringForward();
}

void SettingsWindow::bringForward() {
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void SettingsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refresh();
}

void SettingsWindow::refresh() {
  if (!isVisible()) return;
  if (polling_) {
    again_ = true;
    return;
  }
  polling_ = true;
  const int generation = generation_;
  SettingsService* service = &service_;
  struct Lists {
    foundation::Result<std::vector<Registration>> registrations;
    foundation::Result<std::vector<AccessEntry>> access;
  };
  inBackground([service] { return Lists{service->registrations(), service->fullDiskAccess()}; },
               [this, generation](const Lists& lists) {
                 polling_ = false;
                 // Read before a change of ours ended: it may show the old state; read again.
                 if (again_ || generation != generation_) {
                   again_ = false;
                   if (generation != generation_) {
                     refresh();
                     return;
                   }
                   QTimer::singleShot(0, this, &SettingsWindow::refresh);
                 }
                 // A list that cannot be read keeps what is shown: the service may be restarting.
                 if (lists.registrations.ok() && (!loaded_ || *lists.registrations != registrations_)) {
                   registrations_ = *lists.registrations;
                   rebuildLoginItems();
                 }
                 if (lists.access.ok() && (!loaded_ || *lists.access != access_)) {
                   access_ = *lists.access;
                   rebuildFullDiskAccess();
                 }
                 loaded_ = loaded_ || (lists.registrations.ok() && lists.access.ok());
                 emit refreshed();
               });
}

std::string SettingsWindow::bundleName(const std::string& bundle) {
  if (const auto it = names_.find(bundle); it != names_.end()) return it->second;
  auto info = macsim::bundle::readBundleInfo(bundle);
  std::string name;
  if (info.ok()) {
    name = info->name;
  } else {
    name = QFileInfo(QString::fromStdString(bundle)).completeBaseName().toStdString();
  }
  names_[bundle] = name;
  return name;
}

void SettingsWindow::rebuildLoginItems() {
  clearRows(openAtLoginRows_);
  clearRows(backgroundRows_);
  for (const auto& registration : registrations_) {
    // A launch daemon outside any application goes by its label.
    const QString name = QString::fromStdString(registration.bundle.empty() && !registration.label.empty()
                                                    ? registration.label
                                                    : bundleName(registration.bundle));
    const QString bundle = QString::fromStdString(registration.bundle);
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 7, 14, 7);
    layout->setSpacing(10);
    if (registration.kind == "loginItem") {
      row->setObjectName("openAtLogin:" + bundle);
      layout->addWidget(iconLabel(standin::bundleIcon(bundle, name, 22)));
      layout->addWidget(makeLabel(name, "rowTitle"), 1);
      addRow(openAtLoginRows_, row);
      continue;
    }
    const std::string key = registrationKey(registration);
    const QString plist = QString::fromStdString(registration.plist.value_or(""));
    row->setObjectName("backgroundItem:" + bundle + ":" + plist);
    layout->addWidget(iconLabel(standin::bundleIcon(bundle, name, 28)));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(makeLabel(name, "rowTitle"));
    texts->addWidget(makeLabel("1 item: affects all users", "rowDetail"));
    layout->addLayout(texts, 1);
    auto* toggle = new standin::ToggleSwitch;
    toggle->setObjectName("allowInBackground:" + bundle + ":" + plist);
    toggle->setAccessibleName("Allow " + name + " in the Background");
    const auto pending = pending_.find(key);
    toggle->setChecked(pending != pending_.end() ? pending->second : registration.state == "enabled");
    toggle->setEnabled(pending == pending_.end());
    connect(toggle, &QAbstractButton::clicked, this,
            [this, registration](bool checked) { setBackground(registration, checked); });
    layout->addWidget(toggle);
    addRow(backgroundRows_, row);
  }
  for (QVBoxLayout* rows : {openAtLoginRows_, backgroundRows_})
    if (rows->count() == 0) {
      auto* empty = makeLabel("No Items", "empty");
      empty->setAlignment(Qt::AlignCenter);
      rows->addWidget(empty);
    }
}

void SettingsWindow::rebuildFullDiskAccess() {
  const QString selected =
      accessList_->currentItem() != nullptr ? accessList_->currentItem()->data(Qt::UserRole).toString() : QString();
  accessList_->clear();
  for (const auto& entry : access_) {
    const QString path = QString::fromStdString(entry.path);
    const QString name = QString::fromStdString(bundleName(entry.path));
    auto* item = new QListWidgetItem;
    item->setData(Qt::UserRole, path);
    item->setToolTip(path);
    item->setSizeHint(QSize(0, 40));
    accessList_->addItem(item);
    auto* row = new QWidget;
    row->setObjectName("fullDiskAccessRow:" + path);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 4, 14, 4);
    layout->setSpacing(10);
    layout->addWidget(iconLabel(standin::bundleIcon(path, name, 24)));
    layout->addWidget(makeLabel(name, "rowTitle"), 1);
    auto* toggle = new standin::ToggleSwitch;
    toggle->setObjectName("fullDiskAccess:" + path);
    toggle->setAccessibleName("Full Disk Access for " + name);
    const auto pending = pending_.find(entry.path);
    toggle->setChecked(pending != pending_.end() ? pending->second : entry.enabled);
    toggle->setEnabled(pending == pending_.end());
    const std::string key = entry.path;
    connect(toggle, &QAbstractButton::clicked, this, [this, key](bool checked) { setAccess(key, checked); });
    layout->addWidget(toggle);
    for (QLabel* label : row->findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    accessList_->setItemWidget(item, row);
    if (path == selected) accessList_->setCurrentItem(item);
  }
  remove_->setEnabled(!accessList_->selectedItems().isEmpty());
  accessList_->viewport()->update();
}

void SettingsWindow::showMessage(QLabel* label, const Outcome& outcome) {
  if (outcome.kind == Outcome::Kind::Failed) {
    label->setText(QString::fromStdString("The change was not made: " + outcome.message));
    label->show();
  } else {
    label->hide();
  }
}

void SettingsWindow::setBackground(const Registration& registration, bool on) {
  const std::string key = registrationKey(registration);
  pending_[key] = on;
  rebuildLoginItems();
  SettingsService* service = &service_;
  const std::string display = options_.display;
  inBackground(
      [service, registration, on, display] {
        return on ? service->approve(registration, changePrompt, display) : service->disapprove(registration);
      },
      [this, key](const Outcome& outcome) {
        pending_.erase(key);
        ++generation_;
        showMessage(loginItemsMessage_, outcome);
        rebuildLoginItems();  // back to what the service says until the refresh reads it anew
        refresh();
      });
}

void SettingsWindow::setAccess(const std::string& path, bool on) {
  pending_[path] = on;
  rebuildFullDiskAccess();
  SettingsService* service = &service_;
  const std::string display = options_.display;
  inBackground(
      [service, path, on, display] {
        return on ? service->grant(path, changePrompt, display) : service->revoke(path, changePrompt, display);
      },
      [this, path](const Outcome& outcome) {
        pending_.erase(path);
        ++generation_;
        showMessage(accessMessage_, outcome);
        rebuildFullDiskAccess();
        refresh();
      });
}

void SettingsWindow::grantAll(const QStringList& bundles) {
  std::vector<std::string> paths;
  for (const QString& bundle : bundles) paths.push_back(bundle.toStdString());
  SettingsService* service = &service_;
  const std::string display = options_.display;
  inBackground(
      [service, paths, display] {
        // One approval each, as the service asks; a cancellation ends the rest.
        for (const auto& path : paths) {
          Outcome outcome = service->grant(path, changePrompt, display);
          if (outcome.kind != Outcome::Kind::Done) return outcome;
        }
        return Outcome::done();
      },
      [this](const Outcome& outcome) {
        ++generation_;
        showMessage(accessMessage_, outcome);
        refresh();
      });
}

void SettingsWindow::removeSelected() {
  QListWidgetItem* item = accessList_->currentItem();
  if (item == nullptr) return;
  const std::string path = item->data(Qt::UserRole).toString().toStdString();
  SettingsService* service = &service_;
  const std::string display = options_.display;
  inBackground([service, path, display] { return service->remove(path, changePrompt, display); },
               [this](const Outcome& outcome) {
                 ++generation_;
        showMessage(accessMessage_, outcome);
                 refresh();
               });
}

}  // namespace macsim::settings
