// The menu commands' decisions: the verb of the pause item and its prompt, which alert each
// result of the tool leads to, and whether the isolation checks need the Full Disk Access
// window first.
#pragma once

#include <optional>
#include <string>

#include "menubar-app/core/model/status.h"
#include "menubar-app/pairing/model/privileged.h"
#include "menubar-app/platform/alerts.h"

namespace core::commands {

inline constexpr const char* qualifyArgument = "qualify";
inline constexpr const char* qualifyPrompt = "Vesprin Server needs your password to run the isolation checks.";
// After the result alert, the status files take a moment to show the checks' outcome.
inline constexpr int refreshAfterChecksMs = 5000;

// "resume" while paused, otherwise "pause": the tool's one argument.
std::string pauseVerb(bool paused);
// "Vesprin Server needs your password to " + verb + ".".
std::string pausePrompt(const std::string& verb);
// The alert for a failed pause or resume; absent for success and for a cancelled password
// request, which show nothing.
std::optional<platform::Alert> pauseFailureAlert(const std::string& verb, const Pairing::Outcome& outcome);

// True when the isolation checks cannot pass for want of Full Disk Access, which the status
// says plainly: the Full Disk Access window opens instead of the checks.
bool checksNeedAccess(const std::optional<ServerStatus>& status);
// The confirmation before the checks; its first button runs them.
platform::Alert checksConfirmation();
// The result alert of a qualify run; absent when the password request was cancelled.
std::optional<platform::Alert> checksResultAlert(const Pairing::Outcome& outcome);

}  // namespace core::commands
