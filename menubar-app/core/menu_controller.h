// The application's central object: it owns the status item, its menu, the refresh timer, the
// update controller and every window the application opens, runs start-up and turns what it
// reads into what the user sees.
#pragma once

#include <QMenu>
#include <QObject>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "menubar-app/core/menu_model.h"
#include "menubar-app/core/status_item.h"
#include "menubar-app/onboarding/installation.h"
#include "menubar-app/pairing/pairing_link.h"
#include "menubar-app/platform/application.h"
#include "menubar-app/platform/user_defaults.h"
#include "menubar-app/platform/workspace.h"

// The windows and the updater that later parts of the application add; the controller holds
// each while it is open.
class UpdaterController;
class SetupWindowController;
class AccessWindowController;
class UninstallProgressWindow;
class PairingWindowController;

namespace core {

// What the controller reaches the system through. None of it is owned.
struct Ports {
  platform::ScriptExecution* scripts = nullptr;
  platform::ServiceManagement* services = nullptr;
  platform::Workspace* workspace = nullptr;
  platform::Alerts* alerts = nullptr;
  platform::SystemLog* log = nullptr;
  platform::UserDefaults* defaults = nullptr;
  platform::Application* application = nullptr;
};

// The running process as start-up sees it.
struct Process {
  std::string bundlePath;              // as the bundle reports it
  std::vector<std::string> arguments;  // the executable path first
  uid_t userId = 0;                    // the real user id
};

inline constexpr int refreshIntervalMs = 15000;
inline constexpr const char* registrationFailedMessage = "Vesprin Server couldn\u2019t start its background service";

// The alert's informative text for the system's description of a registration error.
std::string registrationFailedText(const std::string& description);

class MenuController : public QObject {
 public:
  // Creates the status item and the empty menu; `icon` is the loaded "MenuBarIcon", if any.
  MenuController(AppPaths paths, Process process, Ports ports, std::optional<QImage> icon);
  ~MenuController() override;

  // Start-up, once, before the event loop runs.
  void start();

  // Reads the status anew and rebuilds the status item and the menu, then runs the
  // post-refresh steps.
  void refresh();

  // A URL the system asks the application to open.
  void open(const std::string& url);

  // Menu actions.
  void showAccess();
  void runQualification();
  void openPrivacySettings();
  void togglePause();
  void openLog();
  void showSetup();
  void showPairingWindow();
  void uninstall();
  void perform(MenuAction action);

  // True once start() has asked for the end of the process (a failed installation, or the
  // relaunch of the installed copy).
  bool terminating() const { return terminating_; }

  // Fields, in this order.
  StatusItem item;
  QMenu menu;
  std::unique_ptr<QTimer> timer;
  std::optional<QImage> icon;
  std::shared_ptr<UpdaterController> updaterController;
  std::shared_ptr<SetupWindowController> setupWindow;
  std::shared_ptr<AccessWindowController> accessWindow;
  std::optional<Pairing::Link> pendingLink;
  std::shared_ptr<UninstallProgressWindow> uninstallProgress;
  std::shared_ptr<PairingWindowController> pairingWindow;

  // What the menu shows, item by item, as the last refresh built it.
  const std::vector<MenuItem>& shownItems() const { return shownItems_; }
  Installation::Context& installation() { return installation_; }

 private:
  // Step 4 of start-up: the software-update controller, when the feed is configured.
  void startUpdater();
  // The start-up checks, in their order.
  void approvalCheck();
  void pairCheck();
  void accessCheck();
  // The post-refresh steps, in their order.
  void deliverPendingLink();
  void offerPairingOnce(const std::optional<ServerStatus>& status);
  void offerAccessOnce(const std::optional<ServerStatus>& status);
  void explainNewControls(const std::optional<OwnerControls>& controls);

  // Makes the menu show nextItems_, which then become shownItems_.
  void rebuildMenu();

  AppPaths paths_;
  Process process_;
  Ports ports_;
  Installation::Context installation_;
  DecodeScratch scratch_;
  std::unique_ptr<LiveStatusSources> sources_;
  std::vector<MenuItem> shownItems_;
  // Storage that each refresh writes its status item look and its items over (nothing in them
  // outlives the refresh that wrote them).
  StatusItemAppearance nextLook_;
  std::vector<MenuItem> nextItems_;
  bool menuBuilt_ = false;
  bool terminating_ = false;
};

// Receives the URLs the system asks the application to open and hands them to the controller.
class AppDelegate {
 public:
  explicit AppDelegate(MenuController& controller) : controller(controller) {}
  // Each URL, in the order given.
  void openURLs(const std::vector<std::string>& urls);

  MenuController& controller;
};

}  // namespace core
