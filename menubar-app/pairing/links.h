// The ways to the pairing window: the menu item, the "--pair" switch, the one-time prompt and
// the pairing links the system asks the application to open. The menu controller keeps at most
// one pairing window, and a link that arrives before the command-line tool is installed waits
// in pendingLink until a refresh finds the tool.
#pragma once

#include <optional>
#include <string>

#include "menubar-app/pairing/model/pairing_rules.h"

namespace core {
class MenuController;
}

namespace Pairing::links {

// A URL the system asks the application to open.
void open(core::MenuController& controller, const std::string& url);
// The pairing window, with a link or without.
void showPairing(core::MenuController& controller, const std::optional<Link>& link);
// The start-up check for the "--pair" switch.
void pairCheck(core::MenuController& controller);
// The first post-refresh step: the link waiting in pendingLink.
void deliverPendingLink(core::MenuController& controller);

}  // namespace Pairing::links
