// The root service: registrations, jobs, Full Disk Access grants and authorizations behind one
// local socket, in one poll loop.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "macsim/sandbox/launchd/paths.h"

namespace macsim::launchd {

struct ServiceOptions {
  Paths paths;
  uid_t consoleUser = 501;
  int rescanSeconds = 2;  // how often /Library/LaunchDaemons and failed loads are looked at again
};

struct OptionsResult {
  std::optional<ServiceOptions> options;
  std::string error;
};

// The service's command line (argv[1…]): "--root DIR" (tests only: prefixes every fixed path),
// "--console-uid N", "--rescan-seconds N".
OptionsResult parseServiceArguments(const std::vector<std::string>& args);

// Runs until SIGTERM, SIGINT or SIGHUP; the exit status for main.
int runService(const ServiceOptions& options);

}  // namespace macsim::launchd
