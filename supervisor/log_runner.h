// The small operations the rest of the supervisor is written with: event lines, child
// processes, the own program path and root-owned directories.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace supervisor {

using Fields = std::map<std::string, std::string>;

// The log line for `event`: compact JSON with sorted keys, "source" always "launcher", ended by
// a line feed; absent when a field is not valid UTF-8.
std::optional<std::string> logLine(const std::string& event, const Fields& fields = {});

// Writes logLine to descriptor 1 with one write; nothing when it cannot be serialised.
void log(const std::string& event, const Fields& fields = {});

// Writes `text` unchanged to descriptor 1 (output of payload scripts copied into the log).
void writeOutput(std::string_view text);

struct RunResult {
  int status = -1;
  std::string output;
};

// Runs `program` (path used as given) with `arguments`, the two-variable daemon environment
// and both output streams on one pipe; -1 and "spawn_failed" when it cannot be started.
RunResult run(const std::string& program, const std::vector<std::string>& arguments);

// The running program's path as the kernel reports it; the first command-line argument when
// the kernel cannot say. Implemented once per OS.
std::string ownExecutable();

// Creates `path` with missing parents, then gives it owner 0:0 and exactly `mode`. The change
// goes through a descriptor opened without following links, so a link planted at `path` is
// left alone. Errors are ignored.
void ensureDirectory(const std::string& path, mode_t mode);

// Removes `path` and everything below it without following links; errors are ignored.
void removeTree(const std::string& path);

}  // namespace supervisor
