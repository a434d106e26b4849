// The application's fixed paths, keys and System Settings addresses; the paths the programs
// and the payload share come from payload-contract. Set once at start-up, before any window or
// timer exists; tests make a set of their own under a temporary root.
#pragma once

#include <string>

namespace core {

inline constexpr const char* bundleIdentifier = "com.vesprin.server";
inline constexpr const char* appName = "Vesprin Server";
// The application's icon in Contents/Resources (Info.plist's CFBundleIconFile).
inline constexpr const char* appIconResource = "AppIcon.png";

inline constexpr const char* pairingPromptShownKey = "pairingPromptShown";
inline constexpr const char* explainedControlsKey = "explainedOwnerControls";
inline constexpr const char* accessPromptShownKey = "fullDiskAccessPromptShown";

inline constexpr const char* fullDiskAccessURL =
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles";
inline constexpr const char* privacySettingsURL = "x-apple.systempreferences:com.apple.preference.security?Privacy";

// Fields in the order they are set.
struct AppPaths {
  std::string supervisorPlistName;
  std::string legacySupervisorPlist;
  std::string installedAppPath;
  std::string bundleReleaseFile;
  std::string appDirectory;
  std::string statusFile;
  std::string pausedFile;
  std::string logFile;
  std::string releaseFile;
  std::string serverCommand;
  std::string helperApp;  // a file URL
  std::string helperStatusFile;
  // Not a named constant of its own: built where it is read, kept here so tests can move it.
  std::string autoQualifyFile;
};

// The paths of the shipped application, running from the bundle at `bundlePath`.
AppPaths standardPaths(const std::string& bundlePath);

// The same layout with every absolute path below `root` (a test's temporary directory); the
// plist name stays a name.
AppPaths pathsUnder(const std::string& root, const std::string& bundlePath);

// `path` with "." and ".." components resolved and repeated or trailing slashes dropped, as
// text: links are not followed.
std::string standardizedPath(const std::string& path);

// The file URL of an absolute path, each byte outside the unreserved set and "/" percent-encoded.
std::string fileURL(const std::string& path);

}  // namespace core
