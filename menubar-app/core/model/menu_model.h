// What one refresh shows: the status item's look and the menu's items, decided from one read
// of the status; the Qt menu and the status item are built from these values and nothing else.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "menubar-app/core/model/status.h"

namespace core {

enum class MenuAction {
  none,
  showAccess,
  runQualification,
  openPrivacySettings,
  togglePause,
  openLog,
  showSetup,
  showPairingWindow,
  checkForUpdates,  // the updater controller's own action, with it as the target
  uninstall,
  terminate,        // the application's, with no explicit target
};

struct MenuItem {
  enum class Kind { information, command, separator };
  Kind kind = Kind::information;
  std::string title;
  MenuAction action = MenuAction::none;
  bool enabled = false;
  std::string keyEquivalent;  // "q" for Command-Q; empty for none

  bool operator==(const MenuItem&) const = default;
};

MenuItem information(std::string title);
MenuItem command(std::string title, MenuAction action, bool enabled = true, std::string keyEquivalent = "");
MenuItem separator();

// The values a refresh derives once from its status.
struct RefreshValues {
  std::optional<ServerStatus> status;
  bool paired = false;
  std::optional<OwnerControls> controls;  // only while paired
  bool controlsOn = false;
  bool online = false;
};
RefreshValues deriveValues(std::optional<ServerStatus> status);

// The whole menu, in order. Tests the paused flag where it is used and asks for the
// registration state and the isolation-check result only where a row needs them.
std::vector<MenuItem> menuItems(const RefreshValues& values, bool hasUpdater, StatusSources& sources);
// The same, written over `items`: nothing of what it held survives, but its strings' storage
// is reused, so that a refresh every 15 seconds need not allocate the same titles again.
void menuItems(const RefreshValues& values, bool hasUpdater, StatusSources& sources, std::vector<MenuItem>& items);

// How the status item looks.
struct StatusItemAppearance {
  bool showsIcon = false;
  std::string title;                 // after the image when there is one
  std::optional<std::string> toolTip;  // set only with an icon
  bool dimmed = false;               // the disabled look; only with an icon
  bool operator==(const StatusItemAppearance&) const = default;
};
StatusItemAppearance statusItemAppearance(const RefreshValues& values, bool hasIcon, StatusSources& sources);
// The same, written over `appearance` (as menuItems above).
void statusItemAppearance(const RefreshValues& values, bool hasIcon, StatusSources& sources,
                          StatusItemAppearance& appearance);

}  // namespace core
