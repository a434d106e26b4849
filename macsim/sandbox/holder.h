// The first process of a running sandbox (the holder): pid 1 of its PID namespace, in its own
// user and mount namespaces, holding the sandbox's lock for its whole life. It mounts what the
// sandbox sees of the host, makes the sandbox's root the root of its mount namespace, binds the hosted service's address before anything inside
// runs, starts the root service and the hosted service (handing it that socket, as launchd
// hands a job its sockets), reaps what ends inside, and on a stop request ends everything.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"
#include "macsim/sandbox/accounts.h"
#include "macsim/sandbox/common.h"

namespace macsim {

inline constexpr const char* launchdPath = "/usr/libexec/macsim/launchd";
inline constexpr const char* launchdLog = "/private/var/log/macsim-launchd.log";
inline constexpr const char* hostedServicePath = "/usr/libexec/macsim/hosted-service";
inline constexpr const char* hostedServiceLog = "/private/var/log/macsim-hosted-service.log";
inline constexpr const char* hostedServiceUser = "_vesprinweb";
// The hosted service listens on the sandbox's own address at this port; it gets the socket as
// its descriptor 3.
inline constexpr int hostedServicePort = 47080;
inline constexpr int hostedServiceSocketFd = 3;
// Where it writes "ready" once it serves (and then closes): `start` waits for that.
inline constexpr int hostedServiceReadyFd = 4;

// What of the host is there to show inside, judged from the host's own user namespace.
struct HostFacts {
  std::vector<std::string> systemDirectories;  // of /bin, /sbin, /lib…: those that are real directories
  bool x11 = false;                            // /tmp/.X11-unix: a directory of root's
  bool devShm = false;                         // /dev/shm
};

HostFacts currentHostFacts();

// One mount of the sandbox, below its root. Whatever comes from the host is either the /usr
// overlay (the host's /usr as its lower layer) or a read-only bind.
struct MountStep {
  enum class Kind {
    UsrOverlay,    // the host's /usr under the sandbox's upper layer
    HostReadOnly,  // a bind of host path `source`, read-only (recursively when `recursive`)
    OwnReadOnly,   // what is mounted at `target` already, bound onto itself read-only
    Proc,          // the sandbox's own /proc
    Devpts,        // a pseudo-terminal instance of its own
    Tmpfs,         // an empty file system of its own (mode 1777)
  };
  Kind kind;
  std::string target;
  std::string source;
  bool recursive = false;
  bool operator==(const MountStep&) const = default;
};

// The mounts of a sandbox on a host with `host`, in order.
std::vector<MountStep> mountPlan(const HostFacts& host);

// The pid of a holder just started and the read end of its status lines: "ready" (no root
// service) or "ready-launchd", then "up" once the root service answers and the hosted service
// was started; "error MESSAGE" when it could not come up (the hosted service's address taken,
// say); "launchd-ended STATUS".
struct HolderStart {
  pid_t pid = -1;
  foundation::UniqueFd status;
};

// Starts the holder of `sandbox` in new user (with `mapping`), mount and PID namespaces, showing
// it `host` (as seen from outside any new namespace); its root is the sandbox's root, made with
// pivot_root, the host's root detached. It keeps `lockFd` (locked) open for its whole life and
// belongs to no caller's session.
Result<HolderStart> spawnHolder(const Sandbox& sandbox, int lockFd, const HostFacts& host,
                                const IdMapping& mapping);

// Makes the user's runtime directory `path` (mode 0700, the user's), judging the opened
// directory; the caller has entered the sandbox's root.
Status ensureRuntimeDirectory(const std::string& path, uid_t uid, gid_t gid);

// Makes the user's temporary folder `folder` (its bucket root's, 0755; its own folder the
// user's, 0755; T the user's, 0700), each level opened without following a link and judged
// before the next; the caller has entered the sandbox's root.
Status ensureTemporaryFolder(const TemporaryFolder& folder, uid_t uid, gid_t gid);

}  // namespace macsim
