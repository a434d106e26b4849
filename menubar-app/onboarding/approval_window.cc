#include "menubar-app/onboarding/approval_window.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>

#include "menubar-app/core/menu_controller.h"
#include "menubar-app/core/window_style.h"

namespace onboarding {

namespace {

constexpr int windowWidth = 440;
constexpr int labelWidth = 380;

QLabel* centredLabel(const char* text, int points, QFont::Weight weight, const QColor& color) {
  return core::wrappingLabel(QString::fromUtf8(text), points, weight, color, labelWidth);
}

}  // namespace

SetupWindowController::SetupWindowController(core::WindowContext context, platform::ServiceRegistration& supervisor)
    : WindowController(core::newWindow("setupWindow", setupWindowTitle)),
      context_(std::move(context)),
      supervisor_(supervisor) {
  // As tall as its content, 440 wide, in both of its states.
  contentLayout_ = core::contentStack(window(), windowWidth, QMargins(30, 32, 30, 22), content);
  contentLayout_->setSpacing(12);
  contentLayout_->setAlignment(Qt::AlignTop);
  showRequest();

  poll = std::make_unique<QTimer>();
  poll->setInterval(setupPollIntervalMs);
  QObject::connect(poll.get(), &QTimer::timeout, this, [this] { tick(); });
  poll->start();
}

void SetupWindowController::showRequest() {
  using namespace core;
  contentLayout_->addWidget(imageView(context_.appIcon, 72, "Vesprin Server"), 0, Qt::AlignHCenter);
  auto* title = centredLabel("Allow Vesprin Server to run", 18, QFont::DemiBold, colors::label());
  title->setObjectName("title");
  contentLayout_->addWidget(title, 0, Qt::AlignHCenter);
  contentLayout_->addWidget(centredLabel("Vesprin Server runs a background service that keeps this Mac connected to "
                                         "Vesprin and runs agent sessions as separate hidden users. macOS asks you to "
                                         "allow it once.",
                                         12, QFont::Normal, colors::secondaryLabel()),
                            0, Qt::AlignHCenter);
  contentLayout_->addWidget(centredLabel("In System Settings \u203A General \u203A Login Items & Extensions, turn on "
                                         "Vesprin Server under \u201CAllow in the Background\u201D, then enter your "
                                         "password if macOS asks.",
                                         12, QFont::Normal, colors::label()),
                            0, Qt::AlignHCenter);
  auto* buttons = new QWidget;
  buttons->setFixedWidth(labelWidth);
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 0, 0, 0);
  auto* later = new QPushButton("Later");
  later->setObjectName("laterButton");
  QObject::connect(later, &QPushButton::clicked, this, [this] { closeWindow(); });
  row->addWidget(later);
  row->addStretch(1);
  auto* open = new QPushButton("Open Login Items");
  open->setObjectName("openLoginItemsButton");
  QObject::connect(open, &QPushButton::clicked, this, [this] { openSettings(); });
  row->addWidget(open);
  contentLayout_->addWidget(buttons, 0, Qt::AlignHCenter);
  setKeyEquivalents(open, nullptr);
}

void SetupWindowController::showSuccess() {
  using namespace core;
  core::clearStack(contentLayout_);
  contentLayout_->addWidget(imageView(context_.appIcon, 72, "Vesprin Server"), 0, Qt::AlignHCenter);
  auto* check = imageView(checkmarkSymbol(30, colors::systemGreen()), 30, "Allowed");
  check->setObjectName("allowedMark");
  check->setAccessibleDescription("Allowed");
  contentLayout_->addWidget(check, 0, Qt::AlignHCenter);
  auto* title = centredLabel("Vesprin Server is running", 18, QFont::DemiBold, colors::label());
  title->setObjectName("title");
  contentLayout_->addWidget(title, 0, Qt::AlignHCenter);
  contentLayout_->addWidget(centredLabel("You can close System Settings. Next, pair this Mac with Vesprin.", 12,
                                         QFont::Normal, colors::secondaryLabel()),
                            0, Qt::AlignHCenter);
  auto* doneButton = new QPushButton("Done");
  doneButton->setObjectName("doneButton");
  QObject::connect(doneButton, &QPushButton::clicked, this, [this] { closeWindow(); });
  contentLayout_->addWidget(doneButton, 0, Qt::AlignHCenter);
  setKeyEquivalents(doneButton, nullptr);
}

void SetupWindowController::openSettings() {
  // Whether System Settings came up is the system's to show.
  (void)context_.ports.services->openLoginItemsSettings();
}

void SetupWindowController::closeWindow() { window()->close(); }

void SetupWindowController::tick() {
  if (done) return;
  if (supervisor_.status() != platform::RegistrationState::enabled) return;
  done = true;
  poll->stop();
  showSuccess();
  context_.ports.application->activate();
}

void SetupWindowController::windowWillClose() {
  poll->stop();
  if (onClose) onClose();
}

namespace approval {

void showSetup(core::MenuController& controller) {
  controller.ports().application->activate();
  if (controller.setupWindow) {
    QWidget* window = controller.setupWindow->window();
    window->raise();
    window->activateWindow();
    return;
  }
  auto setup = std::make_unique<SetupWindowController>(core::windowContextOf(controller),
                                                       Installation::supervisor(controller.installation()));
  setup->onClose = [c = QPointer<core::MenuController>(&controller)] {
    if (!c) return;
    c->setupWindow.release();
    c->refreshAfter(std::chrono::seconds(2));
  };
  QWidget* window = setup->window();
  controller.setupWindow.hold(std::move(setup));
  window->show();
  core::centre(window);
}

void approvalCheck(core::MenuController& controller) {
  if (Installation::supervisor(controller.installation()).status() != platform::RegistrationState::requiresApproval)
    return;
  controller.queue([c = QPointer<core::MenuController>(&controller)] {
    if (c) c->showSetup();
  });
}

}  // namespace approval

}  // namespace onboarding
