// The update channels the application lets its updater offer, from the release's channel.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "menubar-app/core/model/status.h"

namespace core {

inline constexpr const char* betaChannel = "beta";

// The named channels besides the feed's default one: {"beta"} when the release's channel is
// exactly "beta"; none for any other channel, no channel or no release.
std::set<std::string> allowedChannels(const std::optional<ReleaseInfo>& release);

}  // namespace core
