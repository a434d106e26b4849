#include "menubar-app/onboarding/access_window.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "foundation/file_io.h"
#include "menubar-app/core/look.h"
#include "menubar-app/core/menu_controller.h"
#include "menubar-app/core/spinner.h"
#include "menubar-app/onboarding/drag_tile.h"
#include "menubar-app/onboarding/model/access.h"
#include "menubar-app/onboarding/model/placement.h"

namespace onboarding {

namespace {

namespace look = core::look;

constexpr int windowWidth = 400;
constexpr int contentWidth = 344;  // the window less the side insets
constexpr int standardGap = 12;
constexpr std::size_t helperStatusMaxSize = 64u << 10;

// The floating utility panel, moved by dragging its background. Presses that a view inside
// takes for itself (the buttons, the drag tile) never reach it.
class Panel : public QWidget {
 public:
  Panel() : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint) {}

  QPushButton* defaultButton = nullptr;

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    grab_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    moving_ = true;
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (moving_ && (event->buttons() & Qt::LeftButton)) move(event->globalPosition().toPoint() - grab_);
  }
  void mouseReleaseEvent(QMouseEvent*) override { moving_ = false; }

 private:
  QPoint grab_;
  bool moving_ = false;
};

QLabel* centredLabel(const QString& text, int points, QFont::Weight weight, const QColor& color) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  label->setFont(look::systemFont(points, weight));
  look::setTextColor(*label, color);
  // As wide as its text, wrapping at the content's width: a label's height follows from the
  // width it is given.
  const int textWidth = QFontMetrics(label->font()).horizontalAdvance(text) + 2;
  label->setFixedWidth(std::min(contentWidth, textWidth));
  return label;
}

QPushButton* pushButton(const QString& title, const char* name) {
  auto* button = new QPushButton(title);
  button->setObjectName(name);
  button->setAutoDefault(false);
  return button;
}

// The screens in the coordinates the placement rule uses: origin at the bottom left of the
// primary screen (the first one), y upwards.
std::vector<Screen> screensBottomUp(double& primaryBottom) {
  std::vector<Screen> screens;
  const auto all = QGuiApplication::screens();
  if (all.isEmpty()) return screens;
  const QRect primary = all.front()->geometry();
  primaryBottom = primary.y() + primary.height();
  const auto flip = [&](const QRect& r) {
    return Rect{double(r.x()), primaryBottom - (r.y() + r.height()), double(r.width()), double(r.height())};
  };
  for (const QScreen* screen : all) screens.push_back({flip(screen->geometry()), flip(screen->availableGeometry())});
  return screens;
}

}  // namespace

AccessWindowController::AccessWindowController(const core::AppPaths& paths, const platform::Ports& ports,
                                               const std::string& bundlePath)
    : WindowController(std::make_unique<Panel>()), paths_(paths), ports_(ports), bundlePath_(bundlePath) {
  QWidget* panel = window();
  panel->setObjectName("accessWindow");
  panel->setWindowTitle(access::windowTitle);
  panel->setAttribute(Qt::WA_QuitOnClose, false);
  for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), panel);
    QObject::connect(shortcut, &QShortcut::activated, panel, [panel] {
      if (auto* button = static_cast<Panel*>(panel)->defaultButton) button->click();
    });
  }
  build();

  poll_ = std::make_unique<QTimer>();
  poll_->setInterval(access::watchIntervalMs);
  // The timer is this controller's: a tick never finds it gone.
  QObject::connect(poll_.get(), &QTimer::timeout, this, [this] { watch(); });
  poll_->start();
}

AccessWindowController::~AccessWindowController() = default;

QLabel* AccessWindowController::logo() {
  auto* logo = new QLabel;
  logo->setObjectName("logo");
  logo->setAccessibleName(core::appName);
  logo->setPixmap(look::appIcon(bundlePath_, 64));
  logo->setFixedSize(64, 64);
  return logo;
}

QWidget* AccessWindowController::step(int number, const std::string& text) {
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("step%1").arg(number));
  auto* badge = new QLabel(QString::number(number));
  badge->setObjectName(QStringLiteral("step%1Badge").arg(number));
  badge->setAccessibleName(QStringLiteral("Step %1").arg(number));
  badge->setAlignment(Qt::AlignCenter);
  badge->setFixedSize(18, 18);
  badge->setFont(look::systemFont(11, QFont::Bold));
  badge->setStyleSheet(QStringLiteral("color: white; background-color: %1; border-radius: 9px;")
                           .arg(look::accentColor().name()));
  auto* label = new QLabel(QString::fromStdString(text));
  label->setObjectName(QStringLiteral("step%1Text").arg(number));
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setFixedWidth(310);
  label->setFont(look::systemFont(13));
  look::setTextColor(*label, look::labelColor());
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  layout->addWidget(badge, 0, Qt::AlignTop);
  layout->addWidget(label, 1, Qt::AlignTop);
  return row;
}

void AccessWindowController::build() {
  container_ = window();
  content_ = new QVBoxLayout(container_);
  content_->setContentsMargins(28, 30, 28, 22);
  content_->setSpacing(0);
  content_->setSizeConstraint(QLayout::SetNoConstraint);

  QLabel* icon = logo();
  auto* title = centredLabel(access::windowTitle, 18, QFont::DemiBold, look::labelColor());
  title->setObjectName("title");
  auto* explanation = centredLabel(access::explanationText, 12, QFont::Normal, look::secondaryLabelColor());
  explanation->setObjectName("explanation");

  auto* steps = new QWidget;
  steps->setObjectName("steps");
  auto* stepsLayout = new QVBoxLayout(steps);
  stepsLayout->setContentsMargins(0, 0, 0, 0);
  stepsLayout->setSpacing(8);
  for (const auto& row : access::stepRows(ports_.os->operatingSystemVersion()))
    stepsLayout->addWidget(step(row.badge, row.text));

  auto* tile = new AppDragTile(paths_.helperApp, *ports_.workspace);

  auto* finder = new QPushButton(access::showInFinderTitle);
  finder->setObjectName("showInFinder");
  finder->setFlat(true);
  finder->setAutoDefault(false);
  finder->setCursor(Qt::PointingHandCursor);
  finder->setFont(look::systemFont(12));
  finder->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: %1; }")
                            .arg(look::linkColor().name()));
  QObject::connect(finder, &QPushButton::clicked, this, [this] { showInFinder(); });

  auto* waiting = new QWidget;
  waiting->setObjectName("waitingRow");
  auto* waitingLayout = new QHBoxLayout(waiting);
  waitingLayout->setContentsMargins(0, 0, 0, 0);
  waitingLayout->setSpacing(6);
  spinner_ = new core::Spinner(core::Spinner::Size::small);
  spinner_->setObjectName("spinner");
  spinner_->setAccessibleName("Waiting");
  spinner_->setAnimating(true);
  statusLabel_ = new QLabel(access::waitingText);
  statusLabel_->setObjectName("statusLabel");
  statusLabel_->setFont(look::systemFont(12));
  look::setTextColor(*statusLabel_, look::secondaryLabelColor());
  waitingLayout->addWidget(spinner_, 0, Qt::AlignVCenter);
  waitingLayout->addWidget(statusLabel_, 0, Qt::AlignVCenter);

  auto* buttons = new QWidget;
  buttons->setObjectName("buttonRow");
  auto* buttonsLayout = new QHBoxLayout(buttons);
  buttonsLayout->setContentsMargins(0, 0, 0, 0);
  auto* later = pushButton(access::laterTitle, "later");
  QObject::connect(later, &QPushButton::clicked, this, [this] { closeWindow(); });
  auto* open = pushButton(access::openSettingsTitle, "openSystemSettings");
  open->setDefault(true);
  QObject::connect(open, &QPushButton::clicked, this, [this] { openSettings(); });
  static_cast<Panel*>(window())->defaultButton = open;
  buttonsLayout->addWidget(later);
  buttonsLayout->addStretch(1);
  buttonsLayout->addWidget(open);

  setContent({icon, title, explanation, steps, tile, finder, waiting, buttons}, {explanation, steps, tile, buttons},
             {{title, 4}, {explanation, 18}, {steps, 16}, {tile, 4}, {waiting, 16}});
  open->setFocus();
}

void AccessWindowController::setContent(const std::vector<QWidget*>& views, const std::vector<QWidget*>& fixedWidth,
                                        const std::vector<std::pair<QWidget*, int>>& gaps) {
  while (QLayoutItem* item = content_->takeAt(0)) {
    if (QWidget* old = item->widget()) {
      // Possibly the view whose action is running: gone once control is back in the loop.
      old->hide();
      old->deleteLater();
    }
    delete item;
  }
  for (std::size_t i = 0; i < views.size(); ++i) {
    QWidget* view = views[i];
    const bool fixed = std::find(fixedWidth.begin(), fixedWidth.end(), view) != fixedWidth.end();
    if (fixed) view->setFixedWidth(contentWidth);
    content_->addWidget(view, 0, fixed ? Qt::Alignment() : Qt::AlignHCenter);
    // Shown with the window, also when it shows already, so that the layout counts it now.
    view->show();
    if (i + 1 == views.size()) break;
    const auto gap = std::find_if(gaps.begin(), gaps.end(), [&](const auto& g) { return g.first == view; });
    content_->addSpacing(gap == gaps.end() ? standardGap : gap->second);
  }
  // As tall as the content, as wide as ever.
  content_->activate();
  const int height = content_->hasHeightForWidth() ? content_->totalHeightForWidth(windowWidth)
                                                    : content_->totalSizeHint().height();
  container_->setFixedSize(windowWidth, height);
}

void AccessWindowController::openSettings() {
  (void)ports_.workspace->openURL(core::fullDiskAccessURL);
  for (const int delay : access::placementDelaysMs)
    QTimer::singleShot(delay, this, [this] { place(); });
}

void AccessWindowController::showInFinder() {
  (void)ports_.workspace->revealInFinder(QUrl(QString::fromStdString(paths_.helperApp)).toLocalFile().toStdString());
}

void AccessWindowController::closeWindow() { close(); }

void AccessWindowController::place() {
  QWidget* panel = window();
  double primaryBottom = 0;
  const auto screens = screensBottomUp(primaryBottom);
  if (screens.empty()) return;
  const auto windows = ports_.windows->onScreenWindows();
  if (windows.empty()) return;
  const QRect frame = panel->frameGeometry();
  const auto origin = placementBeside(windows, screens, frame.width(), frame.height());
  if (!origin) return;
  // Back to top-left coordinates; the frame's top left is what moves.
  panel->move(int(origin->x), int(primaryBottom - (origin->y + frame.height())));
  // A floating panel stays above System Settings; where the window server keeps no levels of
  // its own, raising it (without activating anything) does.
  panel->raise();
}

void AccessWindowController::watch() {
  if (granted_) return;
  if (!access::reportsAccess(foundation::readFileFollowing(paths_.helperStatusFile, helperStatusMaxSize))) return;
  granted_ = true;
  showGranted();
}

void AccessWindowController::showGranted() {
  poll_->stop();
  statusLabel_ = nullptr;
  spinner_ = nullptr;

  auto* check = new QLabel;
  check->setObjectName("grantedCheck");
  check->setAccessibleName(access::grantedDescription);
  check->setPixmap(look::systemSymbol("checkmark.circle.fill", 30, look::systemGreen(), QFont::DemiBold));
  auto* title = centredLabel(access::grantedTitle, 18, QFont::DemiBold, look::labelColor());
  title->setObjectName("grantedTitle");
  auto* text = centredLabel(access::grantedText, 12, QFont::Normal, look::secondaryLabelColor());
  text->setObjectName("grantedText");
  auto* done = pushButton(access::doneTitle, "done");
  done->setDefault(true);
  QObject::connect(done, &QPushButton::clicked, this, [this] { closeWindow(); });
  static_cast<Panel*>(window())->defaultButton = done;

  setContent({logo(), check, title, text, done}, {text});
  done->setFocus();
  ports_.application->activate();
}

void AccessWindowController::windowWillClose() {
  poll_->stop();
  if (onClose) onClose();
}

namespace access {

void showAccess(core::MenuController& controller) {
  controller.ports().application->activate();
  if (controller.accessWindow) {
    controller.accessWindow->bringForward();
    return;
  }
  auto access = std::make_unique<AccessWindowController>(controller.paths(), controller.ports(),
                                                         controller.process().bundlePath);
  access->onClose = [c = QPointer<core::MenuController>(&controller)] {
    if (!c) return;
    c->accessWindow.release();
    QTimer::singleShot(1000, c.data(), [c] { c->refresh(); });
  };
  controller.accessWindow.hold(std::move(access));
  controller.accessWindow->showCentred();
}

void accessCheck(core::MenuController& controller) {
  const auto& arguments = controller.process().arguments;
  if (std::find(arguments.begin(), arguments.end(), accessSwitch) == arguments.end()) return;
  QMetaObject::invokeMethod(
      &controller, [&controller] { controller.showAccess(); }, Qt::QueuedConnection);
}

}  // namespace access

}  // namespace onboarding
