// AppleScript execution, the two ways the application uses it: the in-process script object
// and the /usr/bin/osascript child.
#pragma once

#include <optional>
#include <string>

namespace platform {

// What an in-process run reports.
struct ScriptRun {
  enum class Kind {
    succeeded,    // the script ran without an error
    failed,       // the script reported an error: `number` and `message` as its dictionary has them
    notPrepared,  // no script object could be made from the text; nothing ran
  };
  Kind kind = Kind::succeeded;
  std::optional<long long> number;     // the error dictionary's number, when it is an integer
  std::optional<std::string> message;  // the error dictionary's message, when it is a text
};

// What an osascript child reports.
struct OsascriptRun {
  bool launched = false;    // false: the child could not be started
  int exitStatus = -1;      // 128 + the signal number when a signal ended it
  std::string errorOutput;  // everything it wrote to standard error, as UTF-8 (invalid bytes as U+FFFD)
};

class ScriptExecution {
 public:
  virtual ~ScriptExecution() = default;

  // Compiles and runs `script` on the calling thread and returns when it has finished (for an
  // administrator's shell command: after the approval and the command). The script's result
  // is discarded.
  virtual ScriptRun runInProcess(const std::string& script) = 0;

  // Runs /usr/bin/osascript -e `script` as a child with standard output to the null device,
  // standard error read to its end, standard input and environment inherited; returns when the
  // child has exited. Safe to call from any thread.
  virtual OsascriptRun runOsascript(const std::string& script) = 0;
};

}  // namespace platform
