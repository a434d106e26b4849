// Script execution over the simulated Mac's authorization stand-in: the in-process run through
// its interpreter library, the child run through its /usr/bin/osascript.
#pragma once

#include <string>

#include "menubar-app/platform/script_execution.h"

namespace platform {

class MacsimScriptExecution : public ScriptExecution {
 public:
  // `socket` is the root service's; the approval dialog shows on the process's DISPLAY.
  explicit MacsimScriptExecution(std::string osascriptPath = "/usr/bin/osascript", std::string socket = "");

  ScriptRun runInProcess(const std::string& script) override;
  OsascriptRun runOsascript(const std::string& script) override;

 private:
  std::string osascriptPath_;
  std::string socket_;
};

}  // namespace platform
