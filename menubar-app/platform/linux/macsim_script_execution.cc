#include "menubar-app/platform/linux/macsim_script_execution.h"

#include <string>
#include <vector>

#include "foundation/process.h"
#include "foundation/text.h"
#include "macsim/client/client.h"
#include "macsim/tools/authorization/runner.h"

extern char** environ;

namespace platform {

namespace {

// A script object is made from a string: text that is no valid UTF-8, or holds a NUL, is none.
bool scriptable(const std::string& script) {
  return script.find('\0') == std::string::npos && foundation::repairUTF8(script) == script;
}

}  // namespace

MacsimScriptExecution::MacsimScriptExecution(std::string osascriptPath, std::string socket)
    : osascriptPath_(std::move(osascriptPath)), socket_(std::move(socket)) {}

ScriptRun MacsimScriptExecution::runInProcess(const std::string& script) {
  if (!scriptable(script)) return ScriptRun{ScriptRun::Kind::notPrepared, std::nullopt, std::nullopt};
  const auto error = macsim::authorization::runScript(
      script, socket_.empty() ? macsim::client::socketPath() : socket_, macsim::authorization::displayFromEnvironment());
  if (!error) return ScriptRun{};
  return ScriptRun{ScriptRun::Kind::failed, error->number, error->message};
}

OsascriptRun MacsimScriptExecution::runOsascript(const std::string& script) {
  OsascriptRun run;
  // An argument cannot carry a NUL: the child would run a shortened script.
  if (script.find('\0') != std::string::npos) return run;
  // The child has this process's environment (DISPLAY for the administrator's dialog among it).
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  const auto result =
      foundation::runProcess(osascriptPath_, {"-e", script}, environment, foundation::OutputCapture::Separate);
  if (result.status == -1 && result.error == foundation::spawnFailed) return run;
  run.launched = true;
  run.exitStatus = result.status;
  run.errorOutput = result.error;
  return run;
}

}  // namespace platform
