// What a refresh offers by itself, once: the pairing window the first time the Mac is found
// unpaired, the Full Disk Access window the first time the paired Mac lacks it, and a notice
// whenever the account owner switches on an owner control.
#pragma once

#include <optional>

#include "menubar-app/core/model/status.h"

namespace core {

class MenuController;

namespace prompts {

// The post-refresh steps, each given what the refresh derived from its status.
void offerPairingOnce(MenuController& controller, const std::optional<ServerStatus>& status);
void offerAccessOnce(MenuController& controller, const std::optional<ServerStatus>& status);
void explainNewControls(MenuController& controller, const std::optional<OwnerControls>& controls);

}  // namespace prompts

}  // namespace core
