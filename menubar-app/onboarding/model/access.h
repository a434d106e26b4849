// The Full Disk Access window as values: its texts, its numbered steps for the running system,
// its timings, and what the helper's status file must say for the window to turn to its
// confirmation.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "menubar-app/platform/os_version.h"

namespace onboarding::access {

inline constexpr const char* windowTitle = "Allow Full Disk Access";
inline constexpr const char* explanationText =
    "Vesprin Server runs each agent session as its own hidden macOS user and deletes that user when the session "
    "ends. macOS only lets apps with Full Disk Access delete users. Only the small Vesprin Server Helper gets this "
    "access; agents never do.";
inline constexpr const char* showInFinderTitle = "Show Vesprin Server Helper in Finder";
inline constexpr const char* waitingText = "Waiting for Full Disk Access\u2026";
inline constexpr const char* laterTitle = "Later";
inline constexpr const char* openSettingsTitle = "Open System Settings";
inline constexpr const char* grantedDescription = "Granted";
inline constexpr const char* grantedTitle = "Full Disk Access is on";
inline constexpr const char* grantedText =
    "Vesprin Server can now clean up after every agent session. It checks that sessions on this Mac are isolated "
    "next, by itself, in about a minute. You can close System Settings.";
inline constexpr const char* doneTitle = "Done";

// The watch on the helper's status file, and the placement runs after System Settings is
// asked to open (it takes a moment to show its window).
inline constexpr int watchIntervalMs = 1000;
inline constexpr std::array<int, 3> placementDelaysMs = {600, 1200, 2000};
// The start-up switch that opens the window.
inline constexpr const char* accessSwitch = "--access";

struct StepRow {
  int badge = 0;
  std::string text;
  bool operator==(const StepRow&) const = default;
};

// The numbered instructions, top to bottom: three rows, and from macOS 27.3.0 on a fourth
// about the protections macOS then asks for, third, so that the password row stays last (and
// is numbered 4).
std::vector<StepRow> stepRows(const platform::OperatingSystemVersion& version);

// True when the helper's status file, as read (absent: it could not be read), decodes and
// says the helper has Full Disk Access.
bool reportsAccess(const std::optional<std::string>& helperStatusText);

}  // namespace onboarding::access
