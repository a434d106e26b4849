// launchctl's command line and its texts, apart from the socket.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace macsim::launchd {

// "system/LABEL" or "gui/UID/LABEL".
struct ServiceTarget {
  std::string domain;  // "system" or "gui/UID"
  std::string label;
};
std::optional<ServiceTarget> parseServiceTarget(const std::string& text);

struct LaunchctlCommand {
  std::string subcommand;  // "print", "bootout", "bootstrap", "kickstart"
  std::optional<foundation::Json> request;
  std::string usageError;  // when there is no request
};

LaunchctlCommand parseLaunchctl(const std::vector<std::string>& args);

struct LaunchctlOutcome {
  int status = 0;
  std::string output;  // standard output
  std::string error;   // standard error
};

// What launchctl prints and its exit status for the service's `response` to `command`.
LaunchctlOutcome launchctlOutcome(const LaunchctlCommand& command, const foundation::Json& response);

}  // namespace macsim::launchd
