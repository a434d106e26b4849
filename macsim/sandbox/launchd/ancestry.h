// The application behind a request: the privacy checks of macOS hold the application that
// asked responsible, not the helper tool it ran. Here that is the nearest process, from the
// peer up through its parents, whose executable is an application's (bundle::bundleOfExecutable).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace macsim::launchd {

// The bundle of the nearest process from `pid` up its parents (through `proc`, the proc file
// system's mount point) whose executable is a bundle's; absent when none is, or the peer is
// gone.
std::optional<std::string> requestingApplication(pid_t pid, const std::string& proc = "/proc");

}  // namespace macsim::launchd
