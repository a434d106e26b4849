#include "menubar-app/platform/linux/macsim_workspace.h"

#include "macsim/workspace/workspace.h"

namespace platform {

foundation::Status MacsimWorkspace::openURL(const std::string& url) { return macsim::workspace::openURL(url); }

foundation::Status MacsimWorkspace::openFile(const std::string& path) { return macsim::workspace::openFile(path); }

void MacsimWorkspace::openURLs(const std::vector<std::string>& urls, const std::string& bundle,
                               const std::vector<std::string>& arguments, bool newInstance,
                               std::function<void(foundation::Status)> completion) {
  // The library answers once the application has taken the URLs.
  completion(macsim::workspace::openURLsWithApplication(urls, bundle, arguments, newInstance));
}

void MacsimWorkspace::openApplication(const std::string& bundle, const std::vector<std::string>& arguments,
                                     bool newInstance, std::function<void(foundation::Status)> completion) {
  // The library answers once the new process runs; the report comes back right here.
  completion(macsim::workspace::openApplication(bundle, arguments, newInstance));
}

foundation::Status MacsimWorkspace::revealInFinder(const std::string& path) {
  return macsim::workspace::revealInFinder(path);
}

void MacsimWorkspace::moveToTrash(const std::string& path,
                                  std::function<void(foundation::Result<std::string>)> completion) {
  completion(macsim::workspace::moveToTrash(path));
}

std::optional<std::string> MacsimWorkspace::fileIcon(const std::string& path) {
  return macsim::workspace::fileIconPath(path);
}

}  // namespace platform
