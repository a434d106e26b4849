#include "macsim/sandbox/common.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "foundation/errors.h"
#include "foundation/file_io.h"
#include "foundation/process.h"
#include "foundation/text.h"
#include "macsim/sandbox/address.h"

namespace macsim {

namespace {

using foundation::fail;
using foundation::UniqueFd;

bool canMakeUserNamespace() {
  const pid_t child = ::fork();
  if (child == 0) _exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
  if (child < 0) return false;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return foundation::decodeWaitStatus(status) == 0;
}

std::optional<std::string> canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

struct NamespaceId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const NamespaceId&) const = default;
};

std::optional<NamespaceId> mountNamespaceOf(const std::string& pid) {
  struct stat st {};
  if (::stat(("/proc/" + pid + "/ns/mnt").c_str(), &st) != 0) return std::nullopt;
  return NamespaceId{st.st_dev, st.st_ino};
}

// Every process, by pid.
std::vector<pid_t> allProcesses() {
  std::vector<pid_t> found;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  while (const dirent* entry = proc ? ::readdir(proc.get()) : nullptr) {
    pid_t pid = 0;
    const std::string_view name = entry->d_name;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc{} && end == name.data() + name.size() && pid > 0) found.push_back(pid);
  }
  return found;
}

std::vector<pid_t> processesIn(const NamespaceId& ns) {
  std::vector<pid_t> found;
  for (pid_t pid : allProcesses())
    if (mountNamespaceOf(std::to_string(pid)) == ns) found.push_back(pid);
  return found;
}

// The pids of `pid` in each PID namespace it belongs to, the outermost first (NSpid): "self"
// for this process.
std::vector<std::string> namespacePids(const std::string& pid) {
  std::vector<std::string> pids;
  const std::string status =
      foundation::readFileFollowing("/proc/" + pid + "/status", 1 << 16).value_or("");
  for (std::string_view line : foundation::splitNonEmpty(status, '\n')) {
    if (!line.starts_with("NSpid:")) continue;
    for (std::string_view field : foundation::splitWhitespace(line.substr(6))) pids.emplace_back(field);
  }
  return pids;
}

}  // namespace

void report(const std::string& message) { std::fprintf(stderr, "macsim: %s\n", message.c_str()); }

int failWith(const std::string& message) {
  report(message);
  return 1;
}

Result<Access> availableAccess() {
  if (::geteuid() == 0) {
    const auto subuid = foundation::readFileFollowing("/etc/subuid", 1 << 20);
    const auto subgid = foundation::readFileFollowing("/etc/subgid", 1 << 20);
    IdMapping mapping = rootMapping(subuid.value_or(""), subgid.value_or(""));
    // A host account with one of those ids would be one of the sandbox's users.
    for (const auto& [file, ranges] : {std::pair{"/etc/passwd", &mapping.uids}, {"/etc/group", &mapping.gids}}) {
      const auto accounts = accountsAmong(foundation::readFileFollowing(file, 16 << 20).value_or(""), *ranges);
      if (!accounts.empty())
        return fail("the host account " + accounts.front() + " in " + file + " has an id among " +
                    std::to_string(ranges->front().outside) + ".." +
                    std::to_string(ranges->front().outside + ranges->front().count - 1) +
                    ", the sandboxes' ids: give root a range of its own in /etc/subuid and /etc/subgid "
                    "(root:START:65536)");
    }
    return Access{std::move(mapping), true};
  }
  if (!canMakeUserNamespace())
    return fail("needs root or unprivileged user namespaces (kernel.unprivileged_userns_clone)");
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  std::string name = std::to_string(uid);
  if (const passwd* entry = ::getpwuid(uid); entry != nullptr) name = entry->pw_name;
  const auto subuid = foundation::readFileFollowing("/etc/subuid", 1 << 20);
  const auto subgid = foundation::readFileFollowing("/etc/subgid", 1 << 20);
  auto mapping = decideMapping(name, uid, gid, subuid.value_or(""), subgid.value_or(""));
  if (!mapping) return fail(mapping.error());
  for (const char* mapper : {"/usr/bin/newuidmap", "/usr/bin/newgidmap"}) {
    if (::access(mapper, X_OK) != 0)
      return fail(std::string("needs ") + mapper +
                  " to map the sandbox's users (install the Debian package uidmap)");
  }
  return Access{std::move(*mapping), false};
}

Owner treeOwner(const Access& access, Owner inside) {
  if (!access.privileged) return inside;
  const auto uid = hostIdOf(access.mapping.uids, inside.uid);
  const auto gid = hostIdOf(access.mapping.gids, inside.gid);
  // Every owner a tree names lies inside the mapped range; were one not, it goes to nobody's
  // id, never to one of the host's.
  const unsigned long nobody = highestSandboxId;
  return {static_cast<uid_t>(uid.value_or(hostIdOf(access.mapping.uids, nobody).value_or(0))),
          static_cast<gid_t>(gid.value_or(hostIdOf(access.mapping.gids, nobody).value_or(0)))};
}

int inUserNamespace(const IdMapping& mapping, const std::function<int()>& body) {
  MapHandshake handshake;
  if (!handshake.valid()) return failWith(foundation::errnoMessage("pipe"));
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return failWith(foundation::errnoMessage("fork"));
  if (child == 0) {
    int code = 1;
    if (auto entered = handshake.enterInChild(0); !entered) report(entered.error());
    else code = body();
    std::fflush(nullptr);
    _exit(code);
  }
  const Status mapped = handshake.mapFromParent(child, mapping);
  if (!mapped) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!mapped) return failWith("cannot enter a user namespace: " + mapped.error());
  const int code = foundation::decodeWaitStatus(status);
  return code < 0 ? 1 : code;
}

Status checkMarker(int dirFd) {
  UniqueFd fd{::openat(dirFd, markerName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return fail("no marker");
  const std::string_view expected = markerText;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
      static_cast<std::size_t>(st.st_size) != expected.size())
    return fail("not the marker macsim create makes");
  char buffer[64];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n < 0 || std::string_view(buffer, static_cast<std::size_t>(n)) != expected)
    return fail("not the marker macsim create makes");
  return {};
}

Result<Sandbox> openSandbox(const std::string& dir, bool complete) {
  const auto path = canonical(dir);
  if (!path) return fail("no sandbox at " + dir);
  auto fd = openDirectory(*path);
  if (!fd) return fail("no sandbox at " + dir);
  Sandbox sandbox{*path, std::move(*fd)};
  struct stat st {};
  const bool rootTree = ::fstatat(sandbox.fd.get(), rootName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISDIR(st.st_mode);
  if (!checkMarker(sandbox.fd.get()) || (complete && !rootTree))
    return fail(dir + " is not a macsim sandbox (of this user)");
  return sandbox;
}

Result<UniqueFd> openLock(const Sandbox& sandbox) {
  UniqueFd fd{::openat(sandbox.fd.get(), lockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                       0600)};
  struct stat st {};
  if (!fd.valid()) return fail(foundation::errnoMessage("open " + sandbox.dir + "/" + lockName));
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(sandbox.dir + "/" + lockName + " is not a regular file");
  return fd;
}

bool tryLock(int lockFd) {
  while (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

Result<std::string> sandboxAddress(int dirFd) {
  UniqueFd fd{::openat(dirFd, addressName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat st {};
  char buffer[64];
  ssize_t n = -1;
  if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
    n = ::read(fd.get(), buffer, sizeof buffer);
  const std::string address(
      foundation::trimWhitespace(std::string_view(buffer, n > 0 ? static_cast<std::size_t>(n) : 0)));
  if (!addressIndex(address)) return fail("the sandbox records no loopback address");
  return address;
}

Result<AddressRegistry> addressRegistry() {
  const std::string system = "/var/lib/macsim/addresses";
  if (::geteuid() == 0) return AddressRegistry(system);
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  std::string base;
  if (state != nullptr && state[0] == '/') base = state;
  else if (home != nullptr && home[0] == '/') base = std::string(home) + "/.local/state";
  else return fail("needs HOME (or XDG_STATE_HOME) for its record of sandbox addresses");
  return AddressRegistry(base + "/macsim/addresses", {system});
}

bool sandboxHasAddress(const std::string& address, const std::string& dir) {
  auto fd = openDirectory(dir);
  if (!fd) return false;
  const auto recorded = sandboxAddress(fd->get());
  return recorded && *recorded == address;
}

bool alive(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto stat = foundation::readFileFollowing(proc + "/stat", 4096);
  if (!stat) return false;
  const std::size_t paren = stat->rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat->size()) return false;
  if ((*stat)[paren + 2] == 'Z') return false;
  // Field 9 is the flags word; 0x4 marks an exiting task.
  const auto fields = foundation::splitWhitespace(std::string_view(*stat).substr(paren + 2));
  unsigned long flags = 0;
  if (fields.size() > 6) std::from_chars(fields[6].data(), fields[6].data() + fields[6].size(), flags);
  struct stat ns {};
  return (flags & 0x4) == 0 || ::stat((proc + "/ns/mnt").c_str(), &ns) == 0;
}

std::optional<pid_t> findHolder(const Sandbox& sandbox) {
  // Its root is the sandbox's root directory, made the root of its mount namespace (so known by
  // what it is: its path there is "/").
  struct stat root {};
  if (::fstatat(sandbox.fd.get(), rootName, &root, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  // Pid 1 of a PID namespace one below ours: a namespace a process inside made is deeper.
  const std::size_t depth = namespacePids("self").size() + 1;
  for (pid_t pid : allProcesses()) {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid) + "/root").c_str(), &st) != 0 || st.st_dev != root.st_dev ||
        st.st_ino != root.st_ino)
      continue;
    const auto pids = namespacePids(std::to_string(pid));
    if (pids.size() == depth && pids.back() == "1" && alive(pid)) return pid;
  }
  return std::nullopt;
}

Status stopRunning(const Sandbox& sandbox) {
  const auto holder = findHolder(sandbox);
  if (!holder) return {};
  const auto ns = mountNamespaceOf(std::to_string(*holder));
  ::kill(*holder, SIGTERM);
  if (!waitUntil(std::chrono::seconds(5), [&] { return !alive(*holder); })) {
    ::kill(*holder, SIGKILL);
    if (!waitUntil(std::chrono::seconds(5), [&] { return !alive(*holder); }))
      return fail("the sandbox's first process (pid " + std::to_string(*holder) + ") does not end");
  }
  // Processes that entered from outside (macsim run) leave once their child is gone.
  if (ns) {
    auto empty = [&] { return processesIn(*ns).empty(); };
    if (!waitUntil(std::chrono::seconds(5), empty)) {
      for (pid_t pid : processesIn(*ns)) ::kill(pid, SIGKILL);
      if (!waitUntil(std::chrono::seconds(5), empty))
        return fail("processes still hold the sandbox's mounts");
    }
  }
  // The holder's parent, outside the sandbox, lets go of the lock just after the holder has
  // gone: stopped means a new start can take it.
  if (auto lock = openLock(sandbox)) {
    if (!waitUntil(std::chrono::seconds(5), [&] { return tryLock(lock->get()); }))
      return fail("the sandbox's lock is still held");
    ::flock(lock->get(), LOCK_UN);
  }
  return {};
}

Result<Identity> identityFor(const std::string& user) {
  foundation::TrustRules rules;
  rules.maxSize = 1 << 20;
  rules.owner = 0;
  rules.noGroupOtherWrite = true;
  const auto passwd = foundation::readTrustedFile("/etc/passwd", rules);
  const auto group = foundation::readTrustedFile("/etc/group", rules);
  if (!passwd || !group) return fail("cannot read the sandbox's /etc/passwd and /etc/group");
  auto identity = resolveIdentity(user, parsePasswd(*passwd), parseGroup(*group));
  if (!identity) return fail("no user " + user + " in the sandbox");
  return *identity;
}

}  // namespace macsim
