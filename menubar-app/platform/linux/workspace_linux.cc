#include "menubar-app/platform/linux/workspace_linux.h"

#include "macsim/workspace/workspace.h"

namespace platform {

void LinuxWorkspace::openApplication(const std::string& bundle, const std::vector<std::string>& arguments,
                                     bool newInstance, std::function<void(foundation::Status)> completion) {
  // The library answers once the new process runs; the report comes back right here.
  completion(macsim::workspace::openApplication(bundle, arguments, newInstance));
}

}  // namespace platform
