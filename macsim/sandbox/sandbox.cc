// macsim start, stop, destroy and address.
#include "macsim/sandbox/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "foundation/errors.h"
#include "foundation/file_io.h"
#include "macsim/client/client.h"
#include "macsim/sandbox/common.h"
#include "macsim/sandbox/holder.h"

namespace macsim {

namespace {

using Clock = std::chrono::steady_clock;
using foundation::fail;
using foundation::UniqueFd;

// Lines the holder writes, read as they come.
class StatusLines {
 public:
  explicit StatusLines(UniqueFd fd) : fd_(std::move(fd)) {}

  // The next line within `timeoutMs`; "eof" once the holder closed its end; absent on timeout.
  std::optional<std::string> next(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      if (const std::size_t nl = pending_.find('\n'); nl != std::string::npos) {
        std::string text = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return text;
      }
      if (!fd_.valid()) return std::string("eof");
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char buffer[512];
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fd_.reset();
        continue;
      }
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  UniqueFd fd_;
  std::string pending_;
};

// The parent directory of `path` (canonical, not "/") held open, and the name in it.
struct Placed {
  UniqueFd parent;
  std::string name;
};

Result<Placed> placeOf(const Sandbox& sandbox) {
  const std::size_t slash = sandbox.dir.find_last_of('/');
  if (slash == std::string::npos || slash + 1 >= sandbox.dir.size())
    return fail("cannot remove " + sandbox.dir);
  auto parent = openDirectory(slash == 0 ? "/" : sandbox.dir.substr(0, slash));
  if (!parent) return fail(parent.error());
  const std::string name = sandbox.dir.substr(slash + 1);
  struct stat there {}, held {};
  if (::fstatat(parent->get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstat(sandbox.fd.get(), &held) != 0 || there.st_dev != held.st_dev || there.st_ino != held.st_ino)
    return fail(sandbox.dir + " was moved");
  return Placed{std::move(*parent), name};
}

}  // namespace

int startSandbox(const StartCommand& command) {
  const auto access = availableAccess();
  if (!access) return failWith(access.error());
  const auto sandbox = openSandbox(command.dir);
  if (!sandbox) return failWith(sandbox.error());
  auto lock = openLock(*sandbox);
  if (!lock) return failWith("cannot start: " + lock.error());
  // The lock keeps a second start away; the search for a holder also finds one whose lock
  // file someone removed.
  if (!tryLock(lock->get()) || findHolder(*sandbox)) return failWith(command.dir + " is already running");
  utsname host {};
  if (::uname(&host) == 0 && !overlayInUserNamespace(host.release))
    return failWith(std::string("cannot start: the /usr overlay inside the sandbox's user namespace needs "
                                "Linux 5.11 or later (this is ") +
                    host.release + ")");

  auto holder = spawnHolder(*sandbox, lock->get(), currentHostFacts(), access->mapping);
  if (!holder) return failWith("cannot start: " + holder.error());
  const pid_t pid = holder->pid;
  StatusLines status(std::move(holder->status));
  auto abandon = [&](const std::string& message) {
    ::kill(pid, SIGKILL);
    waitUntil(std::chrono::seconds(5), [&] { return !alive(pid); });
    return failWith(message);
  };

  const auto first = status.next(15000);
  if (!first) return abandon("cannot start: the sandbox did not come up");
  if (first->starts_with("error ")) return abandon("cannot start: " + first->substr(6));
  const bool withLaunchd = *first == "ready-launchd";
  if (!withLaunchd && *first != "ready") return abandon("cannot start: the sandbox's first process ended");

  // Up once the root service accepts connections and the hosted service serves (the holder
  // finds out, inside).
  const std::string logHint = " (see " + sandbox->root() + launchdLog + ")";
  bool launchdUp = !withLaunchd;
  const auto deadline = Clock::now() + std::chrono::seconds(command.timeoutSeconds);
  while (Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const auto line = status.next(static_cast<int>(std::min<long>(left.count(), 200)));
    if (line == "up") return 0;
    if (line == "launchd-up") launchdUp = true;
    if (line && line->starts_with("launchd-ended ")) {
      stopRunning(*sandbox);
      return failWith("the root service ended with status " + line->substr(14) +
                      " before opening its socket" + logHint);
    }
    if (line && line->starts_with("error ")) return abandon("cannot start: " + line->substr(6));
    if (line && line->starts_with("hosted-ended ")) {
      // "hosted-ended STATUS LAST-LINE-OF-ITS-LOG"
      const std::string rest = line->substr(13);
      const auto space = rest.find(' ');
      const std::string said = space == std::string::npos ? "" : rest.substr(space + 1);
      return abandon("cannot start: " + std::string(hostedServicePath) + " ended with status " + rest.substr(0, space) +
                     " before it served" + (said.empty() ? "" : ": " + said) + " (see " + sandbox->root() +
                     hostedServiceLog + ")");
    }
    if (!alive(pid)) return failWith("the sandbox ended while the root service started" + logHint);
    if (line == "eof") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stopRunning(*sandbox);
  if (launchdUp)
    return failWith(std::string("the hosted service did not start serving within ") +
                    std::to_string(command.timeoutSeconds) + " seconds (see " + sandbox->root() + hostedServiceLog + ")");
  return failWith("the root service did not open " + std::string(macsim::client::fixedSocketPath) +
                  " within " + std::to_string(command.timeoutSeconds) + " seconds" + logHint);
}

int stopSandbox(const StopCommand& command) {
  const auto access = availableAccess();
  if (!access) return failWith(access.error());
  const auto sandbox = openSandbox(command.dir);
  if (!sandbox) return failWith(sandbox.error());
  if (auto stopped = stopRunning(*sandbox); !stopped) return failWith("cannot stop: " + stopped.error());
  return 0;
}

int destroySandbox(const DestroyCommand& command) {
  const auto access = availableAccess();
  if (!access) return failWith(access.error());
  const auto sandbox = openSandbox(command.dir, false);
  if (!sandbox) return failWith(sandbox.error());
  if (auto stopped = stopRunning(*sandbox); !stopped) return failWith("cannot stop: " + stopped.error());
  // Held until the tree is gone: no start can begin in between.
  auto lock = openLock(*sandbox);
  if (!lock) return failWith("cannot destroy: " + lock.error());
  if (!waitUntil(std::chrono::seconds(5), [&] { return tryLock(lock->get()); }))
    return failWith("not removing " + sandbox->dir + ": it is starting");
  if (findHolder(*sandbox)) return failWith("not removing " + sandbox->dir + ": it is running");
  const auto mountinfo = foundation::readFileFollowing("/proc/self/mountinfo", 16 << 20);
  if (!mountinfo) return failWith("cannot read /proc/self/mountinfo");
  const auto mounted = mountPointsUnder(*mountinfo, sandbox->dir);
  if (!mounted.empty())
    return failWith("not removing " + sandbox->dir + ": still mounted at " + mounted.front());
  const auto place = placeOf(*sandbox);
  if (!place) return failWith("cannot remove: " + place.error());
  const auto address = sandboxAddress(sandbox->fd.get());
  auto remove = [&]() -> int {
    if (auto removed = removeTree(place->parent.get(), place->name); !removed)
      return failWith("cannot remove: " + removed.error());
    return 0;
  };
  // The files of the sandbox's users are theirs to remove only inside.
  const int status = access->privileged ? remove() : inUserNamespace(access->mapping, remove);
  if (status == 0 && address) {
    if (auto registry = addressRegistry()) registry->release(*address, sandbox->dir);
  }
  return status;
}

int printAddress(const AddressCommand& command) {
  const auto sandbox = openSandbox(command.dir);
  if (!sandbox) return failWith(sandbox.error());
  const auto address = sandboxAddress(sandbox->fd.get());
  if (!address) return failWith(command.dir + ": " + address.error());
  std::printf("%s\n", address->c_str());
  return 0;
}

}  // namespace macsim
