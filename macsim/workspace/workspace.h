// The workspace of the simulated Mac, as the application's platform layer calls it: what
// NSWorkspace, NSFileManager's Trash and SMAppService's settings call do on a Mac. Each call is
// synchronous and acts for the calling process's user, in its context (HOME, XDG_RUNTIME_DIR,
// DISPLAY and the rest of its environment, which launched applications inherit).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"

namespace macsim::workspace {

// The System Settings addresses the application opens.
inline constexpr const char* loginItemsSettingsURL =
    "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";
inline constexpr const char* fullDiskAccessSettingsURL =
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles";
inline constexpr const char* privacySettingsURL = "x-apple.systempreferences:com.apple.preference.security?Privacy";

// Opens a URL: a scheme an application declares goes to that application (its running instance,
// else it is launched and then sent the URL); "http"/"https" go to the browser and are always
// appended as a line to ~/Library/Logs/macsim-opened-urls.log; "x-apple.systempreferences:"
// opens System Settings at the pane for the address (or brings it forward); "file:" is openFile.
// Fails when nothing opens it (open's "No application knows how to open URL …").
foundation::Status openURL(const std::string& url);

// Opens a file with its default application: a ".app" bundle is launched, a folder shown in the
// Finder, a ".log" file in Console, a text file in TextEdit. Fails for a missing file ("The file
// PATH does not exist.") and for a file no application opens.
foundation::Status openFile(const std::string& path);

// Launches the bundle's executable with `arguments`, detached, in a session of its own (open -n
// -a BUNDLE --args …). Without `newInstance`, a running instance is sent "activate" instead.
foundation::Status openApplication(const std::string& bundle, const std::vector<std::string>& arguments,
                                   bool newInstance);

// Opens `urls` with the application at `bundle` (open [-n] -a BUNDLE URL… --args …): launched
// with `arguments` when `newInstance` or when it does not run, then handed the URLs over its
// channel once it listens. Fails when it cannot be launched or does not take them.
foundation::Status openURLsWithApplication(const std::vector<std::string>& urls, const std::string& bundle,
                                           const std::vector<std::string>& arguments, bool newInstance);

// Shows the folder holding `path` in a Finder window, with `path` selected.
foundation::Status revealInFinder(const std::string& path);

// Moves `path` into ~/.Trash, named as the Finder names things when the name is taken ("name 2",
// "name 3"…, before the extension); answers the new path.
foundation::Result<std::string> moveToTrash(const std::string& path);

// For a bundle, the icon file its Info.plist names (CFBundleIconFile in Contents/Resources,
// ".icns" added without an extension) when that file exists; absent otherwise.
std::optional<std::string> fileIconPath(const std::string& path);

// System Settings at General › Login Items & Extensions.
foundation::Status openLoginItemsSettings();

}  // namespace macsim::workspace
