// The root service: registrations, jobs, Full Disk Access grants and authorizations behind one
// local socket, in one poll loop. Its parts: the job table (job_table.h), where jobs come from
// (loader.h), the authorization broker (authorization_broker.h), the request handlers
// (handlers.h) and the socket (server.h); this file wires them to the system.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "foundation/result.h"
#include "macsim/sandbox/launchd/paths.h"

namespace macsim::launchd {

struct ServiceOptions {
  Paths paths;
  uid_t consoleUser = 501;
};

// The service's command line (argv[1…]): "--root DIR" (tests only: prefixes every fixed path),
// "--console-uid N".
foundation::Result<ServiceOptions> parseServiceArguments(const std::vector<std::string>& args);

// Runs until SIGTERM, SIGINT or SIGHUP; the exit status for main.
int runService(const ServiceOptions& options);

}  // namespace macsim::launchd
