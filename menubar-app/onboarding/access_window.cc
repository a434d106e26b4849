#include "menubar-app/onboarding/access_window.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "foundation/file_io.h"
#include "menubar-app/core/menu_controller.h"
#include "menubar-app/core/window_style.h"
#include "menubar-app/onboarding/drag_tile.h"
#include "menubar-app/onboarding/model/access.h"
#include "menubar-app/onboarding/model/placement.h"

namespace onboarding {

namespace {

using core::colors::label;
using core::colors::secondaryLabel;

constexpr int windowWidth = 400;
constexpr int contentWidth = 344;  // the window less the side insets
constexpr int standardGap = 12;
constexpr std::size_t helperStatusMaxSize = 64u << 10;

// The floating utility panel, moved by dragging its background. Presses that a view inside
// takes for itself (the buttons, the drag tile) never reach it.
class Panel : public QWidget {
 public:
  Panel() : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint) {}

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

QLabel* centredLabel(const char* text, int points, QFont::Weight weight, const QColor& color) {
  return core::wrappingLabel(QString::fromUtf8(text), points, weight, color, contentWidth);
}

QPushButton* pushButton(const char* title, const char* name) {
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

AccessWindowController::AccessWindowController(core::WindowContext context)
    : WindowController(std::make_unique<Panel>()), context_(std::move(context)) {
  QWidget* panel = window();
  panel->setObjectName("accessWindow");
  panel->setWindowTitle(access::windowTitle);
  panel->setAccessibleName(access::windowTitle);
  // As tall as its content, 400 wide, in both of its states.
  content_ = core::contentStack(panel, windowWidth, QMargins(28, 30, 28, 22), container_);
  content_->setSpacing(0);
  content_->setAlignment(Qt::AlignTop);
  build();

  poll_ = std::make_unique<QTimer>();
  poll_->setInterval(access::watchIntervalMs);
  // The timer is this controller's: a tick never finds it gone.
  QObject::connect(poll_.get(), &QTimer::timeout, this, [this] { watch(); });
  poll_->start();
}

AccessWindowController::~AccessWindowController() = default;

QLabel* AccessWindowController::logo() {
  auto* logo = core::imageView(context_.appIcon, 64, core::appName);
  logo->setObjectName("logo");
  return logo;
}

void AccessWindowController::build() {
  QLabel* icon = logo();
  auto* title = centredLabel(access::windowTitle, 18, QFont::DemiBold, label());
  title->setObjectName("title");
  auto* explanation = centredLabel(access::explanationText, 12, QFont::Normal, secondaryLabel());
  explanation->setObjectName("explanation");

  auto* steps = new QWidget;
  steps->setObjectName("steps");
  auto* stepsLayout = new QVBoxLayout(steps);
  stepsLayout->setContentsMargins(0, 0, 0, 0);
  stepsLayout->setSpacing(8);
  for (const auto& row : access::stepRows(context_.ports.os->operatingSystemVersion()))
    stepsLayout->addWidget(core::stepRow(row.badge, QString::fromStdString(row.text), 310, Qt::AlignTop));

  auto* tile = new AppDragTile(context_.paths.helperApp, *context_.ports.workspace);

  auto* finder = core::linkButton(access::showInFinderTitle, 12);
  finder->setObjectName("showInFinder");
  finder->setAutoDefault(false);
  QObject::connect(finder, &QPushButton::clicked, this, [this] { showInFinder(); });

  auto* waiting = new QWidget;
  waiting->setObjectName("waitingRow");
  auto* waitingLayout = new QHBoxLayout(waiting);
  waitingLayout->setContentsMargins(0, 0, 0, 0);
  waitingLayout->setSpacing(6);
  spinner_ = new core::Spinner;
  spinner_->setObjectName("spinner");
  spinner_->setAccessibleName("Waiting");
  spinner_->startAnimation();
  statusLabel_ = new QLabel(access::waitingText);
  statusLabel_->setObjectName("statusLabel");
  statusLabel_->setFont(core::systemFont(12));
  core::setTextColor(statusLabel_, secondaryLabel());
  waitingLayout->addWidget(spinner_, 0, Qt::AlignVCenter);
  waitingLayout->addWidget(statusLabel_, 0, Qt::AlignVCenter);

  auto* buttons = new QWidget;
  buttons->setObjectName("buttonRow");
  auto* buttonsLayout = new QHBoxLayout(buttons);
  buttonsLayout->setContentsMargins(0, 0, 0, 0);
  auto* later = pushButton(access::laterTitle, "later");
  QObject::connect(later, &QPushButton::clicked, this, [this] { closeWindow(); });
  auto* open = pushButton(access::openSettingsTitle, "openSystemSettings");
  QObject::connect(open, &QPushButton::clicked, this, [this] { openSettings(); });
  buttonsLayout->addWidget(later);
  buttonsLayout->addStretch(1);
  buttonsLayout->addWidget(open);
  setKeyEquivalents(open, nullptr);

  setContent({icon, title, explanation, steps, tile, finder, waiting, buttons}, {explanation, steps, tile, buttons},
             {{title, 4}, {explanation, 18}, {steps, 16}, {tile, 4}, {waiting, 16}});
  open->setFocus();
}

void AccessWindowController::setContent(const std::vector<QWidget*>& views, const std::vector<QWidget*>& fixedWidth,
                                        const std::vector<std::pair<QWidget*, int>>& gaps) {
  core::clearStack(content_);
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
  // The window follows the content's size at once.
  window()->layout()->activate();
}

void AccessWindowController::openSettings() {
  (void)context_.ports.workspace->openURL(core::fullDiskAccessURL);
  for (const int delay : access::placementDelaysMs)
    QTimer::singleShot(delay, this, [this] { place(); });
}

void AccessWindowController::showInFinder() {
  (void)context_.ports.workspace->revealInFinder(
      QUrl(QString::fromStdString(context_.paths.helperApp)).toLocalFile().toStdString());
}

void AccessWindowController::closeWindow() { close(); }

void AccessWindowController::place() {
  QWidget* panel = window();
  double primaryBottom = 0;
  const auto screens = screensBottomUp(primaryBottom);
  if (screens.empty()) return;
  const auto windows = context_.ports.windows->onScreenWindows();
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
  if (!access::reportsAccess(foundation::readFileFollowing(context_.paths.helperStatusFile, helperStatusMaxSize)))
    return;
  granted_ = true;
  showGranted();
}

void AccessWindowController::showGranted() {
  poll_->stop();
  statusLabel_ = nullptr;
  spinner_ = nullptr;

  auto* check = core::imageView(core::checkmarkSymbol(30, core::colors::systemGreen()), 30, access::grantedDescription);
  check->setObjectName("grantedCheck");
  check->setAccessibleDescription(access::grantedDescription);
  auto* title = centredLabel(access::grantedTitle, 18, QFont::DemiBold, label());
  title->setObjectName("grantedTitle");
  auto* text = centredLabel(access::grantedText, 12, QFont::Normal, secondaryLabel());
  text->setObjectName("grantedText");
  auto* done = pushButton(access::doneTitle, "done");
  QObject::connect(done, &QPushButton::clicked, this, [this] { closeWindow(); });
  setKeyEquivalents(done, nullptr);

  setContent({logo(), check, title, text, done}, {text});
  done->setFocus();
  context_.ports.application->activate();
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
  auto access = std::make_unique<AccessWindowController>(core::windowContextOf(controller));
  access->onClose = [c = QPointer<core::MenuController>(&controller)] {
    if (!c) return;
    c->accessWindow.release();
    c->refreshAfter(std::chrono::seconds(1));
  };
  QWidget* window = access->window();
  controller.accessWindow.hold(std::move(access));
  window->show();
  core::centre(window);
  controller.accessWindow->bringForward();
}

void accessCheck(core::MenuController& controller) {
  const auto& arguments = controller.process().arguments;
  if (std::find(arguments.begin(), arguments.end(), accessSwitch) == arguments.end()) return;
  controller.queue([c = QPointer<core::MenuController>(&controller)] {
    if (c) c->showAccess();
  });
}

}  // namespace access

}  // namespace onboarding
