#include "menubar-app/core/menu_controller.h"

#include <QAction>
#include <QCoreApplication>
#include <QKeySequence>
#include <QMetaObject>

namespace core {

namespace {

// Menu titles are plain text; Qt reads "&" as a mnemonic marker.
QString menuText(std::string_view title) {
  QString text = QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
  if (title.find('&') != std::string_view::npos) text.replace('&', "&&");
  return text;
}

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
  sources_ = std::make_unique<LiveStatusSources>(paths_, Installation::supervisor(installation_), scratch_);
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
  const auto values = deriveValues(readStatus(paths_, scratch_));

  statusItemAppearance(values, icon.has_value(), *sources_, nextLook_);
  item.apply(nextLook_);
  menuItems(values, updaterController != nullptr, *sources_, nextItems_);
  rebuildMenu();

  deliverPendingLink();
  offerPairingOnce(values.status);
  offerAccessOnce(values.status);
  explainNewControls(values.controls);
}

namespace {

// How a menu item shows on its Qt item.
struct Look {
  bool separator;
  std::string_view text;
  bool enabled;
  bool quitKey;
  bool operator==(const Look&) const = default;
};

Look lookOf(const MenuItem& item) {
  const bool separator = item.kind == MenuItem::Kind::separator;
  return Look{separator, separator ? std::string_view() : std::string_view(item.title), !separator && item.enabled,
              item.keyEquivalent == "q"};
}

// Gives `action` the look `to`, touching only what differs from `from` (what it shows now).
void restyle(QAction* action, const Look& from, const Look& to) {
  if (to.separator != from.separator) action->setSeparator(to.separator);
  if (to.text != from.text) action->setText(menuText(to.text));
  if (to.enabled != from.enabled) action->setEnabled(to.enabled);
  if (to.quitKey != from.quitKey) {
    action->setShortcut(to.quitKey ? QKeySequence(Qt::CTRL | Qt::Key_Q) : QKeySequence());
    // Also while the menu is not open.
    if (to.quitKey) action->setShortcutContext(Qt::ApplicationShortcut);
  }
}

}  // namespace

void MenuController::rebuildMenu() {
  // The menu holds exactly the model's items, in order. Each Qt item is touched only where its
  // model item changed: the items the old and the new list share at either end keep their
  // objects untouched (a row shown or hidden in the middle does not shift the rest), those in
  // between are rewritten in place, property by property, and the difference in number is
  // added or removed there. A menu that is open meanwhile changes in place instead of being
  // taken apart, and a tray that mirrors it hears only of what changed.
  const std::vector<MenuItem>& items = nextItems_;
  const std::vector<MenuItem> none;
  const std::vector<MenuItem>& shown = menuBuilt_ ? shownItems_ : none;
  if (menuBuilt_ && items == shown) return;

  std::size_t front = 0;
  while (front < items.size() && front < shown.size() && items[front] == shown[front]) ++front;
  std::size_t back = 0;
  while (back < items.size() - front && back < shown.size() - front &&
         items[items.size() - 1 - back] == shown[shown.size() - 1 - back])
    ++back;

  QList<QAction*> actions = menu.actions();
  const std::size_t oldEnd = shown.size() - back, newEnd = items.size() - back;
  std::size_t i = front;
  for (; i < newEnd && i < oldEnd; ++i)
    restyle(actions[static_cast<qsizetype>(i)], lookOf(shown[i]), lookOf(items[i]));
  // Rows added: before the shared tail, or at the end.
  QAction* before = back > 0 ? actions[static_cast<qsizetype>(oldEnd)] : nullptr;
  for (; i < newEnd; ++i) {
    auto* action = new QAction(&menu);
    // What an item does is read from the model when it fires, wherever it then stands.
    QObject::connect(action, &QAction::triggered, this, [this, action] {
      const qsizetype at = menu.actions().indexOf(action);
      if (at >= 0 && static_cast<std::size_t>(at) < shownItems_.size() &&
          shownItems_[static_cast<std::size_t>(at)].kind == MenuItem::Kind::command)
        perform(shownItems_[static_cast<std::size_t>(at)].action);
    });
    restyle(action, Look{false, {}, true, false}, lookOf(items[i]));
    menu.insertAction(before, action);
  }
  // Rows gone.
  for (std::size_t j = newEnd; j < oldEnd; ++j) {
    QAction* action = actions[static_cast<qsizetype>(j)];
    menu.removeAction(action);
    delete action;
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
