// The application's central object: it owns the status item, its menu, the refresh timer, the
// update controller and every window the application opens. It runs start-up and the refresh
// in the order they are given, and hands each of its other operations to the feature that owns
// it (commands, uninstall, prompts, updates here; the pairing window and links in pairing/; the
// onboarding windows in onboarding/).
#pragma once

#include <QImage>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "menubar-app/core/menu.h"
#include "menubar-app/core/model/menu_model.h"
#include "menubar-app/core/model/paths.h"
#include "menubar-app/core/model/process.h"
#include "menubar-app/core/model/status.h"
#include "menubar-app/core/status_item.h"
#include "menubar-app/core/uninstall.h"
#include "menubar-app/core/updates.h"
#include "menubar-app/core/window_controller.h"
#include "menubar-app/onboarding/access_window.h"
#include "menubar-app/onboarding/approval_window.h"
#include "menubar-app/onboarding/model/installation.h"
#include "menubar-app/pairing/model/pairing_rules.h"
#include "menubar-app/pairing/model/privileged.h"
#include "menubar-app/pairing/pairing_window.h"
#include "menubar-app/platform/ports.h"

namespace core {

inline constexpr int refreshIntervalMs = 15000;
inline constexpr const char* registrationFailedMessage = "Vesprin Server couldn\u2019t start its background service";

// The alert's informative text for the system's description of a registration error.
std::string registrationFailedText(const std::string& description);

class MenuController : public QObject, public platform::UpdaterDelegate {
 public:
  // Creates the status item and the empty menu; `icon` is the loaded "MenuBarIcon", if any.
  // The ports are the application's one set; the controller passes them on as they are.
  MenuController(AppPaths paths, Process process, platform::Ports ports, std::optional<QImage> icon);
  ~MenuController() override;

  // Start-up, once, before the event loop runs.
  void start();

  // Reads the status anew and rebuilds the status item and the menu, then runs the
  // post-refresh steps.
  void refresh();

  // Pairing links and the pairing window. A URL that comes while start() runs (or before it)
  // waits, with the others in the order they came, until start-up is over.
  void open(const std::string& url);
  void showPairing(const std::optional<Pairing::Link>& link);
  void showPairingWindow();

  // The onboarding windows.
  void showSetup();
  void showAccess();

  // The menu commands.
  void togglePause();
  void runQualification();
  void openLog();
  void openPrivacySettings();

  // Uninstall.
  void uninstall();
  void runUninstall(const std::vector<std::string>& arguments, std::function<void(Pairing::Outcome)> completion);
  void finishUninstall();

  // The action of a menu item.
  void perform(MenuAction action);

  // The updater's questions, as its delegate.
  std::set<std::string> allowedChannels() override;
  bool willInstallUpdateOnQuit(std::function<void()> installNow) override;

  // True once start() has asked for the end of the process (a failed installation, or the
  // relaunch of the installed copy).
  bool terminating() const { return terminating_; }

  // Runs `step` on the main queue, after what is queued already; nothing when the controller
  // has gone by then.
  void queue(std::function<void()> step);
  // Runs `step` on the main queue after `delay`, unless the controller has gone by then: the
  // refreshes after windows close. Tests put a recorder in its place.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> step)> after;
  // A refresh `delay` from now (through `after`), as windows ask for when they close.
  void refreshAfter(std::chrono::milliseconds delay);

  // Fields, in this order.
  StatusItem item;
  StatusMenu menu;
  std::unique_ptr<QTimer> timer;
  std::optional<QImage> icon;
  std::unique_ptr<platform::UpdaterController> updaterController;
  HeldWindow<onboarding::SetupWindowController> setupWindow{*this};
  HeldWindow<onboarding::AccessWindowController> accessWindow{*this};
  std::optional<Pairing::Link> pendingLink;
  HeldWindow<UninstallProgressWindow> uninstallProgress{*this};
  HeldWindow<Pairing::PairingWindowController> pairingWindow{*this};

  // What the features work with.
  const AppPaths& paths() const { return paths_; }
  const Process& process() const { return process_; }
  const platform::Ports& ports() const { return ports_; }
  Installation::Context& installation() { return installation_; }
  // The registration state, the paused flag and the isolation-check result, read afresh.
  StatusSources& sources() { return *sources_; }
  // What the menu shows, item by item, as the last refresh built it.
  const std::vector<MenuItem>& shownItems() const { return menu.items(); }

 private:
  // The start-up checks, in their order.
  void approvalCheck();
  void pairCheck();
  void accessCheck();
  // The post-refresh steps, in their order.
  void deliverPendingLink();
  void offerPairingOnce(const std::optional<ServerStatus>& status);
  void offerAccessOnce(const std::optional<ServerStatus>& status);
  void explainNewControls(const std::optional<OwnerControls>& controls);

  AppPaths paths_;
  Process process_;
  platform::Ports ports_;
  Installation::Context installation_;
  DecodeScratch scratch_;
  std::unique_ptr<LiveStatusSources> sources_;
  // Storage that each refresh writes its status item look and its items over (nothing in them
  // outlives the refresh that wrote them).
  StatusItemAppearance nextLook_;
  std::vector<MenuItem> nextItems_;
  bool terminating_ = false;
  // URLs received before start-up was over, in order.
  std::vector<std::string> startupURLs_;
  bool started_ = false;
};

// Receives the URLs the system asks the application to open and hands them to the controller.
class AppDelegate {
 public:
  explicit AppDelegate(MenuController& controller) : controller(controller) {}

  // From now on the system's URLs reach openURLs(), and a request to reopen the application
  // brings it forward. False, saying why, when this instance cannot receive them.
  foundation::Status receiveURLs();

  // Each URL, in the order given.
  void openURLs(const std::vector<std::string>& urls);

  MenuController& controller;
};

}  // namespace core
