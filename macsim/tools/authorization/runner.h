// Runs the authorization statement as the scripting system would: the root service asks an
// administrator for approval with the prompt and runs the command line with /bin/sh as root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "statement.h"

namespace macsim::authorization {

inline constexpr const char* serviceSocketPath = "/private/var/run/macsim/launchd.sock";

// The socket to use: MACSIM_LAUNCHD_SOCKET when set (tests run the service outside a
// sandbox), else the fixed path.
std::string socketPath();

// The request line for the root service: {"command":…,"op":"authorize","prompt":…} and a
// line feed; absent when a text is not valid UTF-8.
std::optional<std::string> requestLine(const Statement& statement);

// The script's error for the service's answer; absent for success. A failing command gives
// its exit status as the number and its error output, without the final line break, as the
// message ("The command exited with a non-zero status." when it wrote none); a refused or
// cancelled approval gives -128 "User canceled.".
std::optional<ScriptError> errorForReply(std::string_view reply);

// Parses and runs `script` through the service at `socket`. Absent: the command ran and exited
// with status 0 (its output is discarded). Runs as long as the approval and the command take.
std::optional<ScriptError> runScript(std::string_view script,
                                     const std::string& socket = socketPath());

}  // namespace macsim::authorization
