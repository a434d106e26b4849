// Child processes run to completion: posix_spawn with the program path as given (no search
// path), an exact environment, standard input from /dev/null.
#pragma once

#include <string>
#include <vector>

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

// Runs `program` with `arguments` (argv[0] is `program` itself) and exactly `environment`
// ("NAME=value" entries), waiting for it to exit. When it cannot be started: status -1 and
// "spawn_failed" as `error` (Separate) or as `output` (Combined). `input` is written to its
// standard input when given, else it reads /dev/null.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment, OutputCapture capture,
                         const std::string* input = nullptr);

// Pointers to each of `strings` and a final null, as execve and posix_spawn take argv and envp.
// They point into `strings`, which must outlive them unchanged. Build them before a fork: the
// child may not allocate.
std::vector<char*> execPointers(const std::vector<std::string>& strings);

// For a child between fork and exec: every signal back to its default action, then none
// blocked, whatever the parent had set. Async-signal-safe.
void resetSignalsForExec();

// The environment every daemon child gets.
const std::vector<std::string>& daemonEnvironment();

}  // namespace foundation
