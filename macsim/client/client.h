// The one client of the root service's socket (the simulated Mac's launchd): its path, its
// framing (one JSON object per line each way) and its limits. osascript, launchctl, macsimctl,
// the stand-ins of the user side and the application's platform layer all talk through it.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/json.h"
#include "foundation/result.h"

namespace macsim::client {

// Where the root service listens inside the simulated Mac.
inline constexpr const char* fixedSocketPath = "/private/var/run/macsim/launchd.sock";

// A request line longer than this is refused by the service (and not sent by the client).
inline constexpr std::size_t maxRequestLine = 1u << 20;
// The longest answer line a client accepts (an authorization's error output is capped at
// 1 MiB, before JSON escaping).
inline constexpr std::size_t maxReplyLine = 16u << 20;

// The socket to talk to: MACSIM_LAUNCHD_SOCKET when set and not empty (tests that run the
// service outside a sandbox), else fixedSocketPath.
std::string socketPath();

// Sends `request` as one line and waits for the one answer line, parsed. `timeoutMs` < 0 waits
// as long as it takes (an authorization runs a command of any length); else it bounds the
// whole exchange, the connection included. Fails with a message
// when the request is not valid UTF-8 or too long, the socket cannot be reached, the service
// closes the connection or does not answer in time, or the answer is too long or no JSON object.
foundation::Result<foundation::Json> request(const foundation::Json& request, int timeoutMs = -1,
                                             const std::string& socket = socketPath());

}  // namespace macsim::client
