// The clients' side of the root service's socket: one JSON request line, one JSON response line.
#pragma once

#include <optional>
#include <string>

#include "foundation/json.h"

namespace macsim::launchd {

// The socket the clients talk to: MACSIM_LAUNCHD_SOCKET when set (tests run the service
// outside a sandbox), else the fixed path.
std::string clientSocketPath();

struct ClientResult {
  std::optional<foundation::Json> response;
  std::string error;  // why there is no response
};

// Sends `request` and waits for the answer; `timeoutMs` < 0 waits as long as it takes (an
// authorization runs a command of any length).
ClientResult sendRequest(const std::string& socketPath, const foundation::Json& request, int timeoutMs);

}  // namespace macsim::launchd
