#include "menubar-app/core/menu_controller.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <utility>

#include "menubar-app/core/commands.h"
#include "menubar-app/core/prompts.h"
#include "menubar-app/pairing/links.h"

namespace core {

std::string registrationFailedText(const std::string& description) {
  return "macOS refused it (" + description +
         "). It only runs background services from notarized apps: download Vesprin Server again, or build it with "
         "--notarize.";
}

MenuController::MenuController(AppPaths paths, Process process, platform::Ports ports,
                               std::optional<QImage> menuBarIcon)
    : menu([this](MenuAction action) { perform(action); }),
      icon(std::move(menuBarIcon)),
      paths_(std::move(paths)),
      process_(std::move(process)),
      ports_(ports),
      installation_(paths_, process_, ports_),
      sources_(std::make_unique<LiveStatusSources>(paths_, Installation::supervisor(installation_), scratch_)) {
  item.setIcon(icon);
  after = [this](std::chrono::milliseconds delay, std::function<void()> step) {
    QTimer::singleShot(delay, this, std::move(step));
  };
}

MenuController::~MenuController() = default;

void MenuController::start() {
  if (!Installation::prepare(installation_)) {
    terminating_ = true;
    ports_.application->terminate();
    return;
  }

  if (standardizedPath(process_.bundlePath) != paths_.installedAppPath) {
    terminating_ = true;
    std::vector<std::string> arguments;
    if (process_.arguments.size() > 1) arguments.assign(process_.arguments.begin() + 1, process_.arguments.end());
    platform::Application* application = ports_.application;
    const auto quit = [application](foundation::Status) {
      // Whatever the outcome; the report may come on any thread.
      QMetaObject::invokeMethod(QCoreApplication::instance(), [application] { application->terminate(); },
                                Qt::QueuedConnection);
    };
    // The installed copy receives from now on; the URLs that came here go on to it.
    if (ports_.urls != nullptr) ports_.urls->stop();
    if (startupURLs_.empty()) {
      ports_.workspace->openApplication(paths_.installedAppPath, arguments, true, quit);
    } else {
      ports_.workspace->openURLs(std::exchange(startupURLs_, {}), paths_.installedAppPath, arguments, true, quit);
    }
    return;
  }

  if (const auto error = Installation::registerServices(installation_, Installation::reregisterRequested(installation_)))
    ports_.alerts->runModal(platform::Alert{registrationFailedMessage, registrationFailedText(*error), {}});

  updates::startUpdater(*this);

  item.attachMenu(&menu);

  approvalCheck();
  pairCheck();
  accessCheck();

  refresh();

  timer = std::make_unique<QTimer>();
  timer->setInterval(refreshIntervalMs);
  // The timer lives and dies with the controller, so a tick never finds it gone.
  QObject::connect(timer.get(), &QTimer::timeout, this, [this] { refresh(); });
  timer->start();

  // After the windows the start-up checks queued: the approval window comes first.
  queue([this] {
    started_ = true;
    for (const auto& url : std::exchange(startupURLs_, {})) open(url);
  });
}

void MenuController::refreshAfter(std::chrono::milliseconds delay) {
  after(delay, [c = QPointer<MenuController>(this)] {
    if (c) c->refresh();
  });
}

void MenuController::queue(std::function<void()> step) {
  QMetaObject::invokeMethod(this, std::move(step), Qt::QueuedConnection);
}

void MenuController::refresh() {
  const auto values = deriveValues(readStatus(paths_, scratch_));

  statusItemAppearance(values, icon.has_value(), *sources_, nextLook_);
  item.apply(nextLook_);
  menuItems(values, updaterController != nullptr, *sources_, nextItems_);
  menu.showItems(nextItems_);

  deliverPendingLink();
  offerPairingOnce(values.status);
  offerAccessOnce(values.status);
  explainNewControls(values.controls);
}

void MenuController::perform(MenuAction action) {
  switch (action) {
    case MenuAction::none: return;
    case MenuAction::showAccess: return showAccess();
    case MenuAction::runQualification: return runQualification();
    case MenuAction::openPrivacySettings: return openPrivacySettings();
    case MenuAction::togglePause: return togglePause();
    case MenuAction::openLog: return openLog();
    case MenuAction::showSetup: return showSetup();
    case MenuAction::showPairingWindow: return showPairingWindow();
    case MenuAction::checkForUpdates: return updates::checkForUpdates(*this);
    case MenuAction::uninstall: return uninstall();
    case MenuAction::terminate: return ports_.application->terminate();
  }
}

std::set<std::string> MenuController::allowedChannels() { return updates::allowedChannels(*this); }
bool MenuController::willInstallUpdateOnQuit(std::function<void()> installNow) {
  return updates::installUpdateOnQuit(*this, installNow);
}

void MenuController::open(const std::string& url) {
  if (!started_) {
    startupURLs_.push_back(url);
    return;
  }
  Pairing::links::open(*this, url);
}
void MenuController::showPairing(const std::optional<Pairing::Link>& link) { Pairing::links::showPairing(*this, link); }
void MenuController::showPairingWindow() { showPairing(std::nullopt); }

void MenuController::showSetup() { onboarding::approval::showSetup(*this); }
void MenuController::showAccess() { onboarding::access::showAccess(*this); }

void MenuController::togglePause() { commands::togglePause(*this); }
void MenuController::runQualification() { commands::runQualification(*this); }
void MenuController::openLog() { commands::openLog(*this); }
void MenuController::openPrivacySettings() { commands::openPrivacySettings(*this); }

void MenuController::uninstall() { uninstall::uninstall(*this); }
void MenuController::runUninstall(const std::vector<std::string>& arguments,
                                  std::function<void(Pairing::Outcome)> completion) {
  uninstall::runUninstall(*this, arguments, std::move(completion));
}
void MenuController::finishUninstall() { uninstall::finishUninstall(*this); }

void MenuController::approvalCheck() { onboarding::approval::approvalCheck(*this); }
void MenuController::pairCheck() { Pairing::links::pairCheck(*this); }
void MenuController::accessCheck() { onboarding::access::accessCheck(*this); }

void MenuController::deliverPendingLink() { Pairing::links::deliverPendingLink(*this); }
void MenuController::offerPairingOnce(const std::optional<ServerStatus>& status) {
  prompts::offerPairingOnce(*this, status);
}
void MenuController::offerAccessOnce(const std::optional<ServerStatus>& status) {
  prompts::offerAccessOnce(*this, status);
}
void MenuController::explainNewControls(const std::optional<OwnerControls>& controls) {
  prompts::explainNewControls(*this, controls);
}

foundation::Status AppDelegate::receiveURLs() {
  return controller.ports().urls->start([this](const std::vector<std::string>& urls) { openURLs(urls); },
                                        [this] { controller.ports().application->activate(); });
}

void AppDelegate::openURLs(const std::vector<std::string>& urls) {
  for (const auto& url : urls) controller.open(url);
}

}  // namespace core
