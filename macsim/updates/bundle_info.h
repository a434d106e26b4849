// What the updater reads from bundles and from the system: a bundle's Info.plist, the running
// application's own bundle, and the OS version.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "foundation/result.h"

namespace macsim::updates {

// The Info.plist keys of the update feed's address and of the update key (base64 Ed25519).
inline constexpr const char* feedURLKey = "VSUpdateFeedURL";
inline constexpr const char* publicKeyKey = "VSUpdatePublicKey";

inline constexpr const char* systemVersionPlist = "/System/Library/CoreServices/SystemVersion.plist";

struct BundleInfo {
  std::string path;
  std::string identifier;  // CFBundleIdentifier
  std::string name;        // CFBundleName, else the bundle's directory name without ".app"
  std::string executable;  // CFBundleExecutable, a plain file name
  std::string version;     // CFBundleShortVersionString, a valid version
  std::string build;       // CFBundleVersion, a valid version
  std::optional<std::string> feedURL;    // feedURLKey, when it holds a string
  std::optional<std::string> publicKey;  // publicKeyKey as written
  std::optional<std::string> iconFile;   // CFBundleIconFile
};

// The string values of the top-level dictionary of the XML property list at `path` (other
// values are left out); failure when it cannot be read or its top level is no dictionary.
foundation::Result<std::map<std::string, std::string>> readPlistStrings(const std::string& path);

// BUNDLE/Contents/Info.plist; failure when it is unreadable or lacks a valid identifier,
// executable name, version or build.
foundation::Result<BundleInfo> readBundleInfo(const std::string& bundlePath);

// The feed address of the bundle's Info.plist: absent when the key is missing, holds no
// string, or the Info.plist cannot be read. An application makes no updater without one.
std::optional<std::string> updateFeedURL(const std::string& bundlePath);

// The icon file the Info.plist names, in Contents/Resources (".icns" added to a name without
// an extension); absent when none is named or the file is not there.
std::optional<std::string> bundleIconPath(const BundleInfo& bundle);

// ProductVersion of SystemVersion.plist; absent when unreadable or no valid version.
std::optional<std::string> systemVersion(const std::string& plistPath = systemVersionPlist);

// The .app directory whose Contents/MacOS holds `executable` (a path); absent when none does.
std::optional<std::string> bundleOfExecutable(const std::string& executable);

// The bundle of this process's executable.
std::optional<std::string> mainBundlePath();

}  // namespace macsim::updates
