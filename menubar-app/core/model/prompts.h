// The one-time prompts' decisions: when the pairing and Full Disk Access windows are offered
// by themselves, which owner controls are explained, and the notice that explains them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "menubar-app/core/model/status.h"
#include "menubar-app/platform/alerts.h"

namespace core::prompts {

inline constexpr const char* guiControl = "gui";
inline constexpr const char* screenControl = "screen";
inline constexpr const char* guiParagraph =
    "Agents can now open and use apps on this Mac, signed in to your apps and browser. macOS may ask whether an app "
    "may control your computer (Accessibility) or other apps (Automation).";
inline constexpr const char* screenParagraph =
    "Members of this Mac's spheres can now watch this screen and take control. macOS may ask whether Vesprin Server "
    "or the apps it opens may record the screen (Screen Recording).";
inline constexpr const char* closingParagraph =
    "Allow a macOS request only if you want agents to do this. You can turn access off in Vesprin under Settings > "
    "Account, and revoke what you allowed in Privacy & Security.";
// The notice's second button.
inline constexpr int openPrivacySettingsButton = 1;

// The pairing window is offered the first time the Mac is found unpaired, once the approval
// window is closed (approval comes first).
bool offersPairing(const std::optional<ServerStatus>& status, bool approvalWindowOpen, bool alreadyShown);

// The Full Disk Access window is offered the first time the paired Mac is found without it,
// once the pairing window is closed.
bool offersAccess(const std::optional<ServerStatus>& status, bool pairingWindowOpen, bool alreadyShown);

struct Explanation {
  std::vector<std::string> explained;   // to store: the controls explained and still on
  std::vector<std::string> paragraphs;  // for the notice, in order; empty: no notice
  bool operator==(const Explanation&) const = default;
};

// What a refresh's owner controls (absent: not paired, or no status) make of the stored set of
// explained controls (absent or malformed counts as empty). Absent when the set is left alone.
// A control newly on is explained and added; a control seen off leaves the set, so that it is
// explained again when switched on again.
std::optional<Explanation> explain(const std::optional<OwnerControls>& controls,
                                   const std::optional<std::vector<std::string>>& stored);

// The notice for the paragraphs of newly switched-on controls.
platform::Alert ownerControlsNotice(const std::vector<std::string>& paragraphs);

}  // namespace core::prompts
