#include "macsim/workspace/launcher.h"

#include "foundation/file_io.h"
#include "foundation/process.h"

namespace macsim::workspace {

foundation::Result<pid_t> SystemLauncher::launch(const LaunchRequest& request) {
  foundation::DetachedStart start;
  start.program = request.program;
  start.arguments = request.arguments;
  start.environment = request.environment;
  start.standardInput = request.standardInput.value_or("/dev/null");
  start.standardOutput = request.standardOutput.value_or("/dev/null");
  start.standardError = request.standardError.value_or("/dev/null");
  start.workingDirectory = "/";
  return foundation::startDetached(start);
}

bool SystemLauncher::running(pid_t pid) { return processRuns(pid); }

bool processRuns(pid_t pid) {
  if (pid <= 0) return false;
  const auto stat = foundation::readFileFollowing("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return false;
  // "PID (COMM) STATE …": the state follows the last ")".
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  const char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace macsim::workspace
