// The simulated Mac's operating-system version, as /System/Library/CoreServices/SystemVersion.plist
// states it on macOS.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace macsim {

inline constexpr const char* defaultOsVersion = "15.0";
inline constexpr const char* systemVersionPath = "System/Library/CoreServices/SystemVersion.plist";

struct OsVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  std::string text;  // as given: "15.0", "14.6.1"
};

// `text` as a macOS version: MAJOR.MINOR or MAJOR.MINOR.PATCH in decimal without leading zeros,
// of a major release macOS has had or may have (10.12 to 10.15, 11 to 15, 26 and later); absent
// for anything else ("15", "15.0.0.1", "015.0", "16.0", "10.11").
std::optional<OsVersion> parseOsVersion(std::string_view text);

// The build number macOS shows beside `version` (ProductBuildVersion): the Darwin major number,
// a letter for the minor release, a build number ("24A100" for 15.0).
std::string productBuildVersion(const OsVersion& version);

// The whole SystemVersion.plist for `version` (an XML property list).
std::string systemVersionPlist(const OsVersion& version);

}  // namespace macsim
