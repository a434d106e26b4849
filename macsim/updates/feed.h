// The update feed ("appcast"): one JSON object whose "items" array lists the builds on offer.
//
//   {"items": [{"version": "1.0.1",            CFBundleShortVersionString of the update
//               "build": "2",                  CFBundleVersion of the update
//               "channel": "beta",             optional; absent: the default channel
//               "url": "Vesprin-Server-1.0.1-2.tar.gz",   the archive, relative to the feed or absolute
//               "length": 1234567,             the archive's exact size in bytes
//               "edSignature": "…",            base64 Ed25519 signature over the archive's bytes
//               "minimumSystemVersion": "13.0",   optional; the macOS ProductVersion it needs
//               "releaseNotes": "…"}]}         optional plain text
//
// Decoding is strict: a missing or mistyped member of any item refuses the whole feed, so a
// broken feed is reported instead of quietly offering less. Members not named here are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace macsim::updates {

struct AppcastItem {
  std::string version;
  std::string build;
  std::optional<std::string> channel;
  std::string url;
  std::uint64_t length = 0;
  std::string signature;  // the 64 raw bytes of edSignature
  std::optional<std::string> minimumSystemVersion;
  std::string releaseNotes;

  bool operator==(const AppcastItem&) const = default;
};

struct Appcast {
  std::vector<AppcastItem> items;
};

// Larger feeds are refused unread; larger archives are refused as feed entries.
inline constexpr std::size_t maxFeedBytes = 1u << 20;
inline constexpr std::uint64_t maxArchiveBytes = 4ull << 30;

foundation::Result<Appcast> decodeAppcast(std::string_view text);

// The feed as the build writes it: compact JSON, keys ascending, one final line feed.
std::string encodeAppcast(const Appcast& appcast);

// Whether an update of `version`/`build` replaces the running `runningVersion`/`runningBuild`:
// a higher build whose version is not lower (so a build-number bump cannot carry a downgrade).
// False when any of them is no valid version.
bool isNewer(std::string_view version, std::string_view build, std::string_view runningVersion,
             std::string_view runningBuild);

struct SelectionRules {
  std::string runningVersion;
  std::string runningBuild;
  // Named channels besides the default one that may be offered.
  std::set<std::string> allowedChannels;
  // ProductVersion of this Mac; absent when unknown, and then items that name a minimum
  // system version are passed over.
  std::optional<std::string> systemVersion;
  // Builds up to this one were skipped by the user (automatic checks only).
  std::optional<std::string> skippedBuild;
};

// The item to offer: the highest build among those on an allowed channel, newer than the
// running build, runnable on this system and not skipped; absent when there is none.
std::optional<AppcastItem> bestItem(const Appcast& appcast, const SelectionRules& rules);

}  // namespace macsim::updates
