// Starting applications: the one place where Launch Services creates processes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"

namespace macsim::workspace {

struct LaunchRequest {
  std::string program;                   // absolute path; also argv[0]
  std::vector<std::string> arguments;    // after argv[0]
  std::vector<std::string> environment;  // exactly these "NAME=value" entries
  // Standard streams; /dev/null when absent. Output files are created (0644) and appended to.
  std::optional<std::string> standardInput;
  std::optional<std::string> standardOutput;
  std::optional<std::string> standardError;
};

class Launcher {
 public:
  virtual ~Launcher() = default;

  // Starts `request.program` detached, as applications start: a session of its own, working
  // directory "/", default signal handling, and not a child of the caller (nobody here has to
  // reap it). Answers its process id once it runs the program; fails with the reason when the
  // program cannot be run (missing, not executable, a stream that cannot be opened).
  virtual foundation::Result<pid_t> launch(const LaunchRequest& request) = 0;

  // Whether the process `pid` still runs; one that has ended (a zombie included) does not.
  virtual bool running(pid_t pid) = 0;
};

// The real thing: a double fork, so the program's parent is the simulated Mac's first process.
class SystemLauncher : public Launcher {
 public:
  foundation::Result<pid_t> launch(const LaunchRequest& request) override;
  bool running(pid_t pid) override;
};

// Whether `pid` runs (and is no zombie), from /proc.
bool processRuns(pid_t pid);

}  // namespace macsim::workspace
