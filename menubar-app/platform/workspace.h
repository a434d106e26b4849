// The workspace: opening URLs, files and applications as the system's Launch Services does.
#pragma once

#include <functional>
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
};

}  // namespace platform
