// The workspace: opening URLs, files and applications as the system's Launch Services does,
// the Finder's reveal and Trash, and the icons the system shows for files.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"

namespace platform {

class Workspace {
 public:
  virtual ~Workspace() = default;

  // Opens `url` with the application the system gives its scheme (a web page in the user's
  // browser, a System Settings address in System Settings, an application's own scheme in that
  // application, launched first when it does not run). Returns once the system has taken it;
  // fails, saying why, when nothing opens it.
  virtual foundation::Status openURL(const std::string& url) = 0;

  // Opens the file at `path` with its default application (a folder in the Finder). Fails,
  // saying why, for a missing file and for one nothing opens.
  virtual foundation::Status openFile(const std::string& path) = 0;

  // Launches the application bundle at `bundle` with `arguments` (not including an executable
  // path): as a new process even when one runs already when `newInstance`, else by bringing a
  // running instance forward. Calls `completion` exactly once when the system has reported
  // back, with the failure's description when it could not be opened; the calling thread is
  // not promised.
  virtual void openApplication(const std::string& bundle, const std::vector<std::string>& arguments,
                               bool newInstance, std::function<void(foundation::Status)> completion) = 0;

  // The same, and then hands `urls` (not empty), in their order, to the application that was
  // opened, as the system hands an application the URLs it is asked to open; `completion` comes
  // once they were delivered or that failed.
  virtual void openURLs(const std::vector<std::string>& urls, const std::string& bundle,
                        const std::vector<std::string>& arguments, bool newInstance,
                        std::function<void(foundation::Status)> completion) = 0;

  // Shows a Finder window of the folder holding the item at the absolute `path`, with the item
  // selected. Fails, saying why, for a missing item or when no window could be shown. Main
  // thread.
  virtual foundation::Status revealInFinder(const std::string& path) = 0;

  // Moves the item at the absolute `path` into the user's Trash under its own name, or the name
  // the Finder gives when that one is taken there; never replaces anything in the Trash.
  // Calls `completion` exactly once with the item's path in the Trash, or why it stayed where
  // it was; the calling thread is not promised.
  virtual void moveToTrash(const std::string& path,
                           std::function<void(foundation::Result<std::string>)> completion) = 0;

  // The image file of the icon the system shows for the item at `path` (for a bundle: the icon
  // its Info.plist names); absent when it shows the generic icon of the item's kind, which the
  // caller draws. Reads only; main thread.
  virtual std::optional<std::string> fileIcon(const std::string& path) = 0;
};

}  // namespace platform
