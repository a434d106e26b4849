// The workspace: opening applications as the system's Launch Services does.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/result.h"

namespace platform {

class Workspace {
 public:
  virtual ~Workspace() = default;

  // Launches the application bundle at `bundle` with `arguments` (not including an executable
  // path): as a new process even when one runs already when `newInstance`, else by bringing a
  // running instance forward. Calls `completion` exactly once when the system has reported
  // back, with the failure's description when it could not be opened; the calling thread is
  // not promised.
  virtual void openApplication(const std::string& bundle, const std::vector<std::string>& arguments,
                               bool newInstance, std::function<void(foundation::Status)> completion) = 0;
};

}  // namespace platform
