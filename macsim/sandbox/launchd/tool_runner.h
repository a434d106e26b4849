// Runs a helper tool to its end, or until a deadline: the service's loop waits for it, so a
// tool that hangs is killed rather than waited for.
#pragma once

#include <string>
#include <vector>

#include "foundation/process.h"

namespace macsim::launchd {

// Runs `program` with `arguments` (argv[0] is `program`), environment PATH only, standard
// input /dev/null, standard output and error each captured (at most 1 MiB each). Killed after
// `timeoutMs`: status 128 + SIGKILL then. Status -1 and error "spawn_failed" when it could not
// be started, 127 when it could not be run.
foundation::ProcessResult runTool(const std::string& program, const std::vector<std::string>& arguments,
                                  int timeoutMs);

}  // namespace macsim::launchd
