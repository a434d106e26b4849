// Starting a job's process: a new session, a fixed environment, its own standard streams, and
// without the capabilities that stand for Full Disk Access unless it was granted.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"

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
  // Instead of dropping those capabilities: this directory is hidden (an empty, read-only
  // directory in its place, in a mount namespace of the child's own), and the capabilities
  // that could undo that (CAP_SYS_ADMIN, CAP_SYS_PTRACE) are dropped. So the child reads all
  // else as root does, its users' own files included. Where the hiding cannot be done safely
  // (the mount would show outside), the protected capabilities are dropped after all.
  std::optional<std::string> hideDirectory;
  // Run this descriptor (a program opened and checked before) instead of `path`; a script's
  // descriptor is kept open for its interpreter, as fd 3.
  int executableFd = -1;
  bool executableIsScript = false;
  // A verified copy (the directory or file `copy`) bound read-only over `original` in a mount
  // namespace of the child's own, so the program runs from the copy's bytes at its own path
  // (`path`, below `original`); `executableFd` is the program's file in the copy. Where the bind
  // cannot be made safely it runs from the copy's own path.
  struct BoundCopy {
    std::string copy;
    std::string original;
  };
  std::optional<BoundCopy> boundCopy;
  // Run as this user (jobs of a gui domain); root otherwise.
  std::optional<uid_t> uid;
  gid_t gid = 0;
  std::string userName;  // for the supplementary groups; none when empty
};

// Forks and execs `spec`; the child's pid, or the failure of fork. When the drop of a
// capability fails the child ends with status 126 before running anything; when exec fails it
// ends with 127; when it cannot become `uid`, with 126.
foundation::Result<pid_t> spawnProcess(const SpawnSpec& spec);

// Drops CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and CAP_FOWNER from the bounding, effective,
// permitted, inheritable and ambient sets of the calling process, so nothing it runs can regain
// them. False when any step failed.
bool dropProtectedCapabilities();

}  // namespace macsim::launchd
