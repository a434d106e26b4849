// What the updater reads from bundles and from the system: the application it updates, and
// the OS version.
#pragma once

#include <optional>
#include <string>

#include "foundation/result.h"
#include "macsim/bundle/info_plist.h"

namespace macsim::updates {

using bundle::BundleInfo;

// The Info.plist keys of the update feed's address and of the update key (base64 Ed25519).
inline constexpr const char* feedURLKey = "VSUpdateFeedURL";
inline constexpr const char* publicKeyKey = "VSUpdatePublicKey";

inline constexpr const char* systemVersionPlist = "/System/Library/CoreServices/SystemVersion.plist";

// BUNDLE/Contents/Info.plist of an application the updater can update: failure when it is
// unreadable or lacks a valid identifier (reverse DNS), executable name, version or build.
foundation::Result<BundleInfo> readApplication(const std::string& bundlePath);

// The feed address of the bundle's Info.plist: absent when the key is missing, holds no
// string, or the Info.plist cannot be read. An application makes no updater without one.
std::optional<std::string> updateFeedURL(const std::string& bundlePath);

// The icon file the Info.plist names (bundle::iconPathOf), when it is there.
std::optional<std::string> bundleIconPath(const BundleInfo& application);

// ProductVersion of SystemVersion.plist; absent when unreadable or no valid version.
std::optional<std::string> systemVersion(const std::string& plistPath = systemVersionPlist);

}  // namespace macsim::updates
