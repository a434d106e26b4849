// Uninstall's decisions: the confirmation, the tool's arguments and prompt for each attempt,
// and what each result of the tool leads to.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "menubar-app/pairing/model/privileged.h"
#include "menubar-app/platform/alerts.h"

namespace core::uninstall {

inline constexpr const char* prompt = "Vesprin Server needs your password to uninstall.";
inline constexpr const char* panelTitle = "Vesprin Server";
inline constexpr const char* panelHeading = "Uninstalling Vesprin Server\u2026";
inline constexpr const char* panelDetail = "Stopping sessions and removing their users. This can take a few minutes.";

// The tool leaves the application bundle to the application, which moves it to the Trash.
const std::vector<std::string>& firstArguments();   // uninstall --keep-app
const std::vector<std::string>& forcedArguments();  // uninstall --force --keep-app

// The question before anything is done; its first button goes on.
platform::Alert confirmation();

// What follows one attempt of the tool.
struct Finish {};  // the local clean-up, which ends the process
struct StayAsBefore {};  // the password request was cancelled: nothing changes, nothing is shown
struct OfferForce {  // the first attempt failed: its first button tries again, forced
  platform::Alert alert;
};
struct Failed {  // the forced attempt failed: the application keeps running
  platform::Alert alert;
};
using FirstAttemptResult = std::variant<Finish, StayAsBefore, OfferForce>;
using ForcedAttemptResult = std::variant<Finish, StayAsBefore, Failed>;

FirstAttemptResult afterFirstAttempt(const Pairing::Outcome& outcome);
ForcedAttemptResult afterForcedAttempt(const Pairing::Outcome& outcome);

}  // namespace core::uninstall
