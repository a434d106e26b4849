// Putting a verified bundle in place of the running one, and starting it.
#pragma once

#include <string>

#include "foundation/result.h"

namespace macsim::updates {

// A private directory for one update beside the bundle, so that the new bundle moves in by a
// rename on the same file system: PARENT/.NAME.update-XXXXXX, mode 0700.
foundation::Result<std::string> makeStagingDirectory(const std::string& bundlePath);

// Removes the staging directories beside the bundle that earlier processes of this user left.
void removeStaleStagingDirectories(const std::string& bundlePath);

// Removes a tree without following links; failures are ignored.
void removeTree(const std::string& path);

// Replaces the bundle at `installed` with `staged`, a bundle inside the staging directory
// `staging`: the old bundle moves into `staging`, the new one moves in, and `staging` is
// removed with the old bundle in it. When the new one cannot move in, the old one is put back
// and the failure answered.
foundation::Status replaceBundle(const std::string& installed, const std::string& staged,
                                 const std::string& staging);

class Relauncher {
 public:
  virtual ~Relauncher() = default;
  // Starts `executable` as a new process of its own, with no arguments; failure when it
  // cannot be started.
  virtual foundation::Status relaunch(const std::string& executable) = 0;
};

// Starts the program detached (a session of its own, standard input /dev/null, this
// process's environment) once this process has exited, or after `waitSeconds` at most: so
// the new instance does not find the old one still running.
class RelaunchAfterExit : public Relauncher {
 public:
  explicit RelaunchAfterExit(int waitSeconds = 10) : waitSeconds_(waitSeconds) {}
  foundation::Status relaunch(const std::string& executable) override;

 private:
  int waitSeconds_;
};

}  // namespace macsim::updates
