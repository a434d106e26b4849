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
  // The requests to send, in order: one, or one per path of bootstrap and bootout.
  std::vector<foundation::Json> requests;
  std::string usageError;  // when there is nothing to send
};

// print SERVICE-TARGET; bootout SERVICE-TARGET | DOMAIN PATH…; bootstrap DOMAIN PATH…;
// kickstart [-k] SERVICE-TARGET.
LaunchctlCommand parseLaunchctl(const std::vector<std::string>& args);

struct LaunchctlOutcome {
  int status = 0;
  std::string output;  // standard output
  std::string error;   // standard error
};

// What launchctl prints and its exit status for the service's `responses` to the command's
// requests (as many as were sent: sending stops at the first refusal of the caller). `root`:
// whether the caller is root (others are told to try as root for richer errors).
LaunchctlOutcome launchctlOutcome(const LaunchctlCommand& command, const std::vector<foundation::Json>& responses,
                                  bool root);

}  // namespace macsim::launchd
