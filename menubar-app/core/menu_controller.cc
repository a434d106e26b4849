#include "menubar-app/core/menu_controller.h"

#include <QAction>
#include <QCoreApplication>
#include <QKeySequence>
#include <QMetaObject>

namespace core {

namespace {

// Menu titles are plain text; Qt reads "&" as a mnemonic marker.
QString menuText(const std::string& title) { return QString::fromStdString(title).replace('&', "&&"); }

}  // namespace

std::string registrationFailedText(const std::string& description) {
  return "macOS refused it (" + description +
         "). It only runs background services from notarized apps: download Vesprin Server again, or build it with "
         "--notarize.";
}

MenuController::MenuController(AppPaths paths, Process process, Ports ports, std::optional<QImage> menuBarIcon)
    : icon(std::move(menuBarIcon)), paths_(std::move(paths)), process_(std::move(process)), ports_(ports) {
  menu.setObjectName(QStringLiteral("statusMenu"));
  item.setIcon(icon);
  installation_.paths = paths_;
  installation_.bundlePath = process_.bundlePath;
  installation_.userId = process_.userId;
  installation_.arguments = process_.arguments;
  installation_.scripts = ports_.scripts;
  installation_.services = ports_.services;
  installation_.alerts = ports_.alerts;
  installation_.log = ports_.log;
  sources_ = std::make_unique<LiveStatusSources>(paths_, Installation::supervisor(installation_));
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
    ports_.workspace->openApplication(paths_.installedAppPath, arguments, true, [application](foundation::Status) {
      // Whatever the outcome; the report may come on any thread.
      QMetaObject::invokeMethod(QCoreApplication::instance(), [application] { application->terminate(); },
                                Qt::QueuedConnection);
    });
    return;
  }

  if (const auto error = Installation::registerServices(installation_, Installation::reregisterRequested(installation_)))
    ports_.alerts->runModal(platform::Alert{registrationFailedMessage, registrationFailedText(*error), {}});

  startUpdater();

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
}

void MenuController::refresh() {
  const auto values = deriveValues(readStatus(paths_));

  statusItemAppearance(values, icon.has_value(), *sources_, nextLook_);
  item.apply(nextLook_);
  menuItems(values, updaterController != nullptr, *sources_, nextItems_);
  rebuildMenu();

  deliverPendingLink();
  offerPairingOnce(values.status);
  offerAccessOnce(values.status);
  explainNewControls(values.controls);
}

void MenuController::rebuildMenu() {
  const std::vector<MenuItem>& items = nextItems_;
  // The menu holds exactly the model's items, in order. When the list is what the menu shows
  // already there is nothing to do; otherwise the menu's items are rewritten from the first
  // one that differs, reusing the item objects it has (a menu that is open meanwhile changes
  // in place instead of being taken apart), and any left over are removed.
  if (menuBuilt_ && items == shownItems_) return;
  QList<QAction*> actions = menu.actions();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const MenuItem& entry = items[i];
    if (menuBuilt_ && i < shownItems_.size() && static_cast<qsizetype>(i) < actions.size() && shownItems_[i] == entry)
      continue;
    QAction* action = nullptr;
    if (static_cast<qsizetype>(i) < actions.size()) {
      action = actions[static_cast<qsizetype>(i)];
    } else {
      action = menu.addAction(QString());
      // One connection per item object; what it does is read from the item when it fires.
      QObject::connect(action, &QAction::triggered, this, [this, action] {
        perform(static_cast<MenuAction>(action->data().toInt()));
      });
      actions.append(action);
    }
    action->setSeparator(entry.kind == MenuItem::Kind::separator);
    action->setText(entry.kind == MenuItem::Kind::separator ? QString() : menuText(entry.title));
    action->setEnabled(entry.kind != MenuItem::Kind::separator && entry.enabled);
    action->setData(static_cast<int>(entry.kind == MenuItem::Kind::command ? entry.action : MenuAction::none));
    if (entry.keyEquivalent == "q") {
      action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
      // Also while the menu is not open.
      action->setShortcutContext(Qt::ApplicationShortcut);
    } else if (!action->shortcut().isEmpty()) {
      action->setShortcut(QKeySequence());
    }
  }
  for (qsizetype i = actions.size() - 1; i >= static_cast<qsizetype>(items.size()); --i) {
    menu.removeAction(actions[i]);
    delete actions[i];
  }
  // What was shown becomes the storage the next refresh writes its items over.
  std::swap(shownItems_, nextItems_);
  menuBuilt_ = true;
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
    case MenuAction::checkForUpdates: return;  // the updater controller's own action, once there is one
    case MenuAction::uninstall: return uninstall();
    case MenuAction::terminate: return ports_.application->terminate();
  }
}

void MenuController::open(const std::string&) {
  // Pairing links arrive here; their handling comes with the pairing window.
}

// The menu commands and windows below are filled in by the parts of the application that own
// them; each is already reachable from its menu item.
void MenuController::showAccess() {}
void MenuController::runQualification() {}
void MenuController::openPrivacySettings() {}
void MenuController::togglePause() {}
void MenuController::openLog() {}
void MenuController::showSetup() {}
void MenuController::showPairingWindow() {}
void MenuController::uninstall() {}

void MenuController::startUpdater() {
  // No update framework yet: updaterController stays absent, and the menu says so.
}

void MenuController::approvalCheck() {}
void MenuController::pairCheck() {}
void MenuController::accessCheck() {}

void MenuController::deliverPendingLink() {}
void MenuController::offerPairingOnce(const std::optional<ServerStatus>&) {}
void MenuController::offerAccessOnce(const std::optional<ServerStatus>&) {}
void MenuController::explainNewControls(const std::optional<OwnerControls>&) {}

void AppDelegate::openURLs(const std::vector<std::string>& urls) {
  for (const auto& url : urls) controller.open(url);
}

}  // namespace core
