// What the lifecycle commands share: how this process may build and enter sandboxes, a
// sandbox directory held open and checked, its lock, and finding its running first process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/result.h"
#include "foundation/unique_fd.h"
#include "macsim/sandbox/accounts.h"
#include "macsim/sandbox/address.h"
#include "macsim/sandbox/tree.h"
#include "macsim/sandbox/userns.h"

namespace macsim {

// Prints "macsim: MESSAGE" on standard error.
void report(const std::string& message);
// report(), then the exit status of a failed command (1).
int failWith(const std::string& message);

// How this process builds and enters sandboxes. Every sandbox lives in a user namespace of its
// own with `mapping`, in which root is an unprivileged id of the host. Root on the host
// (`privileged`) writes the maps itself and builds and removes trees directly, writing their
// owners as the host ids they map to; another user builds and removes them as root of such a
// namespace, through newuidmap and newgidmap.
struct Access {
  IdMapping mapping;
  bool privileged = false;
};

// The access this process has; the reason when it has none.
Result<Access> availableAccess();

// The host's view of an owner inside a sandbox under `access`: the mapped ids when the tree is
// written from the host, the owner itself when it is written inside the namespace.
Owner treeOwner(const Access& access, Owner inside);

// Runs `body` in a child that is root of a new user namespace with `mapping`, where the
// sandbox's files show their owners; the child's exit status (it reports its own failures).
int inUserNamespace(const IdMapping& mapping, const std::function<int()>& body);

// Asks `done` every 20 ms until it holds (true) or `limit` has passed (false).
bool waitUntil(std::chrono::steady_clock::duration limit, const auto& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The entries of a sandbox directory.
inline constexpr const char* markerName = ".macsim";
inline constexpr const char* markerText = "macsim sandbox\n";
inline constexpr const char* lockName = ".macsim-lock";
inline constexpr const char* addressName = ".macsim-address";
inline constexpr const char* rootName = "root";
inline constexpr const char* upperName = "usr-upper";
inline constexpr const char* workName = "usr-work";

// A sandbox directory, by its canonical path and held open.
struct Sandbox {
  std::string dir;
  foundation::UniqueFd fd;
  std::string root() const { return dir + "/" + rootName; }
};

// Whether `dirFd` holds the marker create makes first: a regular file of this user (the one
// that created the sandbox), with one link and exactly markerText.
Status checkMarker(int dirFd);

// The sandbox at `dir`; `complete` also asks for its root tree (a create cut short leaves only
// the marker, which destroy still accepts).
Result<Sandbox> openSandbox(const std::string& dir, bool complete = true);

// The sandbox's lock file, opened (made, 0600, when missing). The first process of a running
// sandbox holds an exclusive flock on it for its whole life; a destroy holds it while removing.
Result<foundation::UniqueFd> openLock(const Sandbox& sandbox);
// Takes the lock without waiting; false when someone holds it.
bool tryLock(int lockFd);

// The sandbox's loopback address as its state below DIR records it.
Result<std::string> sandboxAddress(int dirFd);

// The record of which sandbox has which address: root's in /var/lib/macsim/addresses, another
// user's in $XDG_STATE_HOME/macsim/addresses (or ~/.local/state/…), which also passes over the
// addresses root's record holds.
Result<AddressRegistry> addressRegistry();

// Whether the sandbox at `dir` still has `address` (for AddressRegistry::claim).
bool sandboxHasAddress(const std::string& address, const std::string& dir);

// False once `pid` has ended (a zombie, or a process on its way out that has let go of its
// namespaces).
bool alive(pid_t pid);

// The first process of the running sandbox (pid 1 of its PID namespace, its root the sandbox's
// root), found among all processes, so no file can lose or fake it.
std::optional<pid_t> findHolder(const Sandbox& sandbox);

// Ends the sandbox's processes and waits until nothing holds its mount namespace any more.
Status stopRunning(const Sandbox& sandbox);

// The identity of `user` from the sandbox's /etc/passwd and /etc/group (the caller has entered
// the sandbox's root).
Result<Identity> identityFor(const std::string& user);

}  // namespace macsim
