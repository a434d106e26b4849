// Bundle versions as the system compares them: CFBundleShortVersionString and CFBundleVersion
// are one to three period-separated integers, missing ones counting as zero ("10.5" is 10.5.0).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace macsim::updates {

using Version = std::array<std::uint64_t, 3>;

// The components of `text`; absent unless it is one to three runs of digits joined by single
// periods (no signs, spaces or empty components; leading zeros are ignored).
std::optional<Version> parseVersion(std::string_view text);

// Negative, zero or positive as `a` is lower than, equal to or higher than `b`, component by
// component; absent when either is no valid version.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

}  // namespace macsim::updates
