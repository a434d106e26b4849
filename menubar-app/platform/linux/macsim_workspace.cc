#include "menubar-app/platform/linux/macsim_workspace.h"

#include "macsim/workspace/workspace.h"

namespace platform {

void MacsimWorkspace::openApplication(const std::string& bundle, const std::vector<std::string>& arguments,
                                     bool newInstance, std::function<void(foundation::Status)> completion) {
  // The library answers once the new process runs; the report comes back right here.
  completion(macsim::workspace::openApplication(bundle, arguments, newInstance));
}

}  // namespace platform
