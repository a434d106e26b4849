// macsimctl's command line and its output, apart from the socket.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace macsim::launchd {

struct MacsimctlCommand {
  std::string subcommand;
  bool json = false;  // print the service's answer as it is
  std::optional<foundation::Json> request;
  std::string usageError;
};

MacsimctlCommand parseMacsimctl(const std::vector<std::string>& args);

// The human-readable text of `response` to `command` (ends with a line feed, or empty).
std::string macsimctlText(const MacsimctlCommand& command, const foundation::Json& response);

const char* macsimctlUsage();

}  // namespace macsim::launchd
