// Where the running application bundle lies, as the bundle reports its own path.
#pragma once

#include <string>

namespace platform {

// The bundle around the running executable (…/NAME.app for …/NAME.app/Contents/MacOS/PROGRAM),
// as the process was started: `argv0` when it names this very executable by an absolute path,
// else the executable's resolved path. Empty when the executable lies in no bundle.
std::string runningBundlePath(const char* argv0);

}  // namespace platform
