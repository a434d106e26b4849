// The application behind a request: the privacy checks of macOS hold the application that
// asked responsible, not the helper tool it ran. Here that is the nearest process, from the
// peer up through its parents, whose executable lies inside an application bundle.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace macsim::launchd {

// The innermost "*.app" directory that holds `executable` (an absolute path, links resolved);
// absent when it lies in none. "/Applications/A.app/Contents/MacOS/A" → "/Applications/A.app".
std::optional<std::string> bundleOfExecutable(std::string_view executable);

// The bundle of the nearest process from `pid` up its parents (through `proc`, the proc file
// system's mount point) whose executable lies inside a bundle; absent when none does, or the
// peer is gone.
std::optional<std::string> requestingApplication(pid_t pid, const std::string& proc = "/proc");

}  // namespace macsim::launchd
