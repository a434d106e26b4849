// Runs the authorization statement as the scripting system would: the root service asks an
// administrator for approval with the prompt and runs the command line with /bin/sh as root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.h"
#include "macsim/client/client.h"
#include "macsim/tools/authorization/statement.h"

namespace macsim::authorization {

// The request for the root service: {"command":…,"display":…,"op":"authorize","prompt":…},
// "display" only when one is given (the service shows its dialog there).
foundation::Json request(const Statement& statement, const std::optional<std::string>& display = std::nullopt);

// The DISPLAY environment variable when it is set and not empty.
std::optional<std::string> displayFromEnvironment();

// The script's error for the service's answer; absent for success. A failing command gives
// its exit status as the number and its error output, without the final line break, as the
// message ("The command exited with a non-zero status." when it wrote none); a refused or
// cancelled approval gives -128 "User canceled."; a refusal with a "number" (a failed
// authentication: -60005) gives that number and its "error", other refusals -2700.
std::optional<ScriptError> errorForReply(const foundation::Json& reply);

// Parses and runs `script` through the service at `socket`, the approval asked for on
// `display`. Absent: the command ran and exited with status 0 (its output is discarded). Runs
// as long as the approval and the command take.
std::optional<ScriptError> runScript(std::string_view script,
                                     const std::string& socket = client::socketPath(),
                                     const std::optional<std::string>& display = displayFromEnvironment());

}  // namespace macsim::authorization
