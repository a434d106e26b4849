// Starting a job's process: a new session, a fixed environment, its own standard streams, and
// without the capabilities that stand for Full Disk Access unless it was granted.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace macsim::launchd {

struct SpawnSpec {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> environment;  // NAME=value
  mode_t umask = 022;
  std::string workingDirectory = "/";
  std::optional<std::string> standardOutPath;    // else /dev/null
  std::optional<std::string> standardErrorPath;  // else /dev/null
  int standardErrorFd = -1;                      // used instead of standardErrorPath when set
  int standardInputFd = -1;                      // else /dev/null
  int standardOutputFd = -1;                     // used instead of standardOutPath when set
  bool dropProtectedCapabilities = true;
  // Run as this user (jobs of a gui domain); root otherwise.
  std::optional<uid_t> uid;
  gid_t gid = 0;
  std::string userName;  // for the supplementary groups; none when empty
};

// Forks and execs `spec`; the child's pid, or -1 when fork failed. When the drop of a
// capability fails the child ends with status 126 before running anything; when exec fails it
// ends with 127; when it cannot become `uid`, with 126.
pid_t spawnProcess(const SpawnSpec& spec);

// Drops CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and CAP_FOWNER from the bounding, effective,
// permitted, inheritable and ambient sets of the calling process, so nothing it runs can regain
// them. False when any step failed.
bool dropProtectedCapabilities();

}  // namespace macsim::launchd
