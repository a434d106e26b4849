// The record of programs run in a simulated Mac (written by the exec-record preload, one file
// per program started or attempt that failed, in /private/var/log/macsim-exec-record) and the
// check of a program tree's runs against the programs macOS has.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"
#include "foundation/result.h"

namespace macsim {

// A process, known by its pid and start time together (a pid alone is used again).
struct ProcessId {
  pid_t pid = 0;
  unsigned long long start = 0;
  bool operator==(const ProcessId&) const = default;
};

struct ExecRecord {
  bool failed = false;              // an attempt to run a program that did not start
  ProcessId process;                // {0, 0} when the run's process is unknown (a failed spawn)
  std::string path;                 // the program as named to exec, or where a search found it
  std::string interpreter;          // the interpreter a script's first line names, else ""
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  struct Ancestor {
    ProcessId process;
    std::string program;  // what it ran when the record was made, or its first argument ("" when unknown)
  };
  std::vector<Ancestor> ancestors;  // nearest first
  uid_t writer = 0;                  // the owner of the record's file
};

// Parses one record file's content; nullopt when it is not a whole record.
std::optional<ExecRecord> parseExecRecord(std::string_view content, uid_t writer);

foundation::Json execRecordJson(const ExecRecord& record);

// Runs that belong to the program tree of `ours` (absolute paths or path prefixes ending in
// "/"): a program there, a shell running a script there, every program that the system's
// launchd starts — jobs and authorized commands — and everything they run in turn; a
// process whose own run is not recorded (started from outside) counts by the program it runs. What
// Launch Services opens (/usr/bin/open) and the simulated Mac's own parts (/usr/libexec/macsim/)
// run for the system, not for the tree. `records` in the order of the runs.
std::vector<const ExecRecord*> runsOf(const std::vector<ExecRecord>& records,
                                      const std::vector<std::string>& ours);

// The runs among runsOf(records, ours) of a program macOS does not have at that path: each
// program is ours, or at macOS's path, or a bare name a PATH search finds on macOS; a script's
// interpreter likewise. One line each: "PATH (as ARGV0, run from PARENT-PATH)".
std::vector<std::string> foreignPrograms(const std::vector<ExecRecord>& records,
                                         const std::vector<std::string>& ours);

// Reads the record of the sandbox at `dir` in the order of the runs. Files that are no regular
// files or no whole records are skipped; links are never followed.
foundation::Result<std::vector<ExecRecord>> readExecRecord(const std::string& dir);

}  // namespace macsim
