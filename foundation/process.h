// Child processes run to completion (or to a deadline): posix_spawn with the program path as
// given (no search path), an exact environment, standard input from /dev/null; and programs
// started detached, to outlive their starter.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"

namespace foundation {

enum class OutputCapture {
  Separate,  // standard output and standard error each into its own text
  Combined,  // both streams into one pipe, interleaved as written, returned as `output`
};

struct ProcessResult {
  int status = -1;     // exit status; 128 + signal number when a signal ended the child
  std::string output;  // UTF-8, invalid bytes as U+FFFD
  std::string error;   // empty with OutputCapture::Combined
};

// The search path every child of ours gets, as macOS's own daemons have it.
inline constexpr const char* systemPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// A wait status as an exit status: the exit code, 128 + the signal number when a signal ended
// the process, -1 for anything else (stopped, continued).
int decodeWaitStatus(int raw);

// The text a runner reports when the program could not be started (status -1).
inline constexpr const char* spawnFailed = "spawn_failed";

// What a caller that must not be held up by its child bounds.
struct ProcessLimits {
  int timeoutMs = 0;                   // > 0: killed (SIGKILL) once this has passed
  std::size_t maxCaptured = 0;         // > 0: at most this many bytes kept of each stream
  bool onlyStandardDescriptors = false;  // every descriptor above 2 closed in the child
};

// Runs `program` with `arguments` (argv[0] is `program` itself) and exactly `environment`
// ("NAME=value" entries), waiting for it to exit. When it cannot be started: status -1 and
// "spawn_failed" as `error` (Separate) or as `output` (Combined). `input` is written to its
// standard input when given, else it reads /dev/null. A child killed at its deadline has status
// 128 + SIGKILL and what it wrote until then; its streams are not waited for any longer.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment, OutputCapture capture,
                         const std::string* input = nullptr, const ProcessLimits& limits = {});

// Pointers to each of `strings` and a final null, as execve and posix_spawn take argv and envp.
// They point into `strings`, which must outlive them unchanged. Build them before a fork: the
// child may not allocate.
std::vector<char*> execPointers(const std::vector<std::string>& strings);

// For a child between fork and exec: every signal back to its default action, then none
// blocked, whatever the parent had set. Async-signal-safe.
void resetSignalsForExec();

// The environment every daemon child gets.
const std::vector<std::string>& daemonEnvironment();

// A program started to outlive its starter: in a session of its own, with default signal
// handling, and no child of the caller (an intermediate process ends at once, so the system's
// first process adopts it and nobody here has to reap it).
struct DetachedStart {
  std::string program;                   // absolute path; also argv[0]
  std::vector<std::string> arguments;    // after argv[0]
  std::vector<std::string> environment;  // exactly these "NAME=value" entries
  std::string standardInput = "/dev/null";
  // Created (0644) and appended to; absent: the starter's stream, inherited.
  std::optional<std::string> standardOutput;
  std::optional<std::string> standardError;
  std::optional<std::string> workingDirectory;  // absent: the starter's
  // > 0: the program is run only once the starting process has ended (a new version of it,
  // say), or after that many seconds at the latest.
  int afterStarterEndsSeconds = 0;
};

// Starts `start.program` detached and answers its process id. Fails with the reason when it
// cannot: the program path is not absolute, a stream cannot be opened ("cannot open PATH: …"),
// or, unless it waits for the starter to end, the program cannot be run ("cannot run PROGRAM:
// …"). A program that waits for its starter is past every check but exec when this returns.
Result<pid_t> startDetached(const DetachedStart& start);

}  // namespace foundation
