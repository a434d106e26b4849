#include "macsim/sandbox/holder.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/errors.h"
#include "foundation/file_io.h"
#include "foundation/process.h"
#include "foundation/text.h"
#include "macsim/client/client.h"

namespace macsim {

namespace {

using Clock = std::chrono::steady_clock;
using foundation::fail;
using foundation::UniqueFd;

constexpr const char* socketPath = macsim::client::fixedSocketPath;

// Host top-level directories that merged-/usr systems make links into /usr (/bin is the Mac's own).
const char* const hostSystemDirectories[] = {"sbin", "lib", "lib32", "lib64", "libx32"};

constexpr const char* x11Directory = "/tmp/.X11-unix";

void writeLine(int fd, const std::string& line) {
  if (fd < 0) return;
  const std::string text = line + "\n";
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
}

// Mounts a new file system onto the directory `target` (a descriptor), so no link planted in
// the tree can redirect the mount.
Status mountOnto(int target, const std::string& shown, const char* source, const char* type,
                 unsigned long flags, const std::string& data) {
  const std::string via = "/proc/self/fd/" + std::to_string(target);
  if (::mount(source, via.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0)
    return fail(foundation::errnoMessage(std::string("mount ") + type + " on " + shown));
  return {};
}

// Binds the tree at `source` (a descriptor) onto `target` read-only, with no moment in which
// the copy is writable: the copy is made detached, marked, then moved into place.
Status bindReadOnly(int source, int target, bool recursive, const std::string& shown) {
  const unsigned recursion = recursive ? AT_RECURSIVE : 0;
  UniqueFd tree{::open_tree(source, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | recursion)};
  if (!tree.valid()) return fail(foundation::errnoMessage("bind " + shown));
  mount_attr attributes{};
  attributes.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID;
  if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH | recursion, &attributes, sizeof attributes) != 0)
    return fail(foundation::errnoMessage("make " + shown + " read-only"));
  if (::move_mount(tree.get(), "", target, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
    return fail(foundation::errnoMessage("bind " + shown));
  return {};
}

// The mount point of the X11 directory lies in the sandbox's world-writable /tmp: whatever a
// user left there in its place (a link, a file, a directory of theirs) goes first.
Status prepareX11MountPoint(int dirFd) {
  auto tmp = openBeneath(dirFd, "root/private/tmp", O_PATH | O_DIRECTORY);
  if (!tmp) return fail(tmp.error());
  struct stat st {};
  const char* name = ".X11-unix";
  if (::fstatat(tmp->get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !(S_ISDIR(st.st_mode) && st.st_uid == 0)) {
    if (auto removed = removeTree(tmp->get(), name); !removed) return removed;
  }
  if (::mkdirat(tmp->get(), name, 0755) != 0 && errno != EEXIST)
    return fail(foundation::errnoMessage("mkdir /private/tmp/.X11-unix"));
  return {};
}

// DIR/root bound onto itself: a mount of its own, which pivot_root can make the namespace's root.
Status bindRootOntoItself(int dirFd) {
  auto root = openBeneath(dirFd, rootName, O_PATH | O_DIRECTORY);
  if (!root) return fail("the sandbox's root: " + root.error());
  UniqueFd tree{::open_tree(root->get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH)};
  if (!tree.valid()) return fail(foundation::errnoMessage("bind the sandbox's root"));
  if (::move_mount(tree.get(), "", root->get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
    return fail(foundation::errnoMessage("bind the sandbox's root"));
  return {};
}

// The sandbox's root becomes the root of this mount namespace and the host's old root is
// detached: no walk upwards (a second chroot and "..", say) leads out of it any more.
Status pivotIntoRoot(int dirFd) {
  auto root = openBeneath(dirFd, rootName, O_PATH | O_DIRECTORY);
  if (!root) return fail("the sandbox's root: " + root.error());
  if (::fchdir(root->get()) != 0) return fail(foundation::errnoMessage("enter the sandbox's root"));
  if (::syscall(SYS_pivot_root, ".", ".") != 0) return fail(foundation::errnoMessage("pivot_root"));
  // The old root now lies over the new one; detaching it leaves nothing of the host's tree.
  if (::umount2(".", MNT_DETACH) != 0) return fail(foundation::errnoMessage("detach the host's root"));
  if (::chdir("/") != 0) return fail(foundation::errnoMessage("chdir /"));
  return {};
}

Status mountSandbox(int dirFd, const HostFacts& host) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fail(foundation::errnoMessage("make mounts private"));
  if (auto bound = bindRootOntoItself(dirFd); !bound) return bound;
  if (host.x11) {
    if (auto prepared = prepareX11MountPoint(dirFd); !prepared) return prepared;
  }
  for (const MountStep& step : mountPlan(host)) {
    const std::string shown = "/" + step.target;
    auto target = openBeneath(dirFd, "root/" + step.target, O_PATH | O_DIRECTORY);
    if (!target) return fail("mount point " + shown + ": " + target.error());
    Status done;
    switch (step.kind) {
      case MountStep::Kind::UsrOverlay: {
        auto upper = openBeneath(dirFd, upperName, O_RDONLY | O_DIRECTORY);
        auto work = openBeneath(dirFd, workName, O_RDONLY | O_DIRECTORY);
        if (!upper || !work) return fail("the overlay's layers: " + (upper ? work.error() : upper.error()));
        const std::string options = "lowerdir=/usr,upperdir=/proc/self/fd/" + std::to_string(upper->get()) +
                                    ",workdir=/proc/self/fd/" + std::to_string(work->get()) + ",userxattr";
        done = mountOnto(target->get(), shown, "overlay", "overlay", 0, options);
        struct statfs fs {};
        if (!done && ::fstatfs(upper->get(), &fs) == 0 && fs.f_type == OVERLAYFS_SUPER_MAGIC)
          return fail(done.error() + " (the sandbox lies on an overlay, which cannot hold another "
                                     "overlay's upper layer: choose a directory on ext4, xfs or tmpfs)");
        if (!done)
          return fail(done.error() + " (an overlay inside a user namespace needs Linux 5.11 or later "
                                     "and a file system with user extended attributes)");
        break;
      }
      case MountStep::Kind::HostReadOnly: {
        UniqueFd source{::open(step.source.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (!source.valid()) return fail(foundation::errnoMessage("open " + step.source));
        done = bindReadOnly(source.get(), target->get(), step.recursive, step.source);
        break;
      }
      case MountStep::Kind::OwnReadOnly:
        done = bindReadOnly(target->get(), target->get(), false, shown);
        break;
      case MountStep::Kind::Proc:
        done = mountOnto(target->get(), shown, "proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
        break;
      case MountStep::Kind::Devpts:
        done = mountOnto(target->get(), shown, "devpts", "devpts", MS_NOSUID | MS_NOEXEC,
                         "newinstance,ptmxmode=0666,mode=0620");
        break;
      case MountStep::Kind::Tmpfs:
        done = mountOnto(target->get(), shown, "tmpfs", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
        break;
    }
    if (!done) return done;
  }
  return {};
}

// True when a server listens on the socket at `path` (inside the sandbox's root).
bool socketListens(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  UniqueFd client{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!client.valid()) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  return ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Opens a log for appending: a regular file, never through a link, never a FIFO that blocks.
Result<UniqueFd> openLog(const char* path) {
  UniqueFd fd{::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644)};
  struct stat st {};
  if (!fd.valid()) return fail(foundation::errnoMessage(std::string("open ") + path));
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(std::string(path) + " is not a regular file");
  ::fcntl(fd.get(), F_SETFL, O_WRONLY | O_APPEND);
  return fd;
}

// Starts `path` in a session of its own, as `user` (root when absent), its output into `log`,
// with exactly `env`; nothing of the holder's descriptors or signal state goes with it but
// `socket` and `ready` (when not -1), as descriptors 3 and 4, named by the arguments
// "--socket-fd 3 --ready-fd 4".
pid_t spawnService(const char* path, const std::optional<Identity>& user, int log,
                   const std::vector<std::string>& env, int socket = -1, int ready = -1) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::setsid();
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, 0);
  ::dup2(log, 1);
  ::dup2(log, 2);
  const bool handed = socket >= 0 && ready >= 0;
  if (handed) {
    // Clear of the slots first, whatever numbers they had.
    const int s = ::fcntl(socket, F_DUPFD, 10);
    const int r = ::fcntl(ready, F_DUPFD, 10);
    if (s < 0 || r < 0 || ::dup2(s, hostedServiceSocketFd) < 0 || ::dup2(r, hostedServiceReadyFd) < 0) _exit(126);
  }
  ::close_range(handed ? hostedServiceReadyFd + 1 : 3, ~0U, 0);
  if (user) {
    if (::setgroups(user->groups.size(), user->groups.data()) != 0 || ::setgid(user->gid) != 0 ||
        ::setuid(user->uid) != 0) {
      std::fprintf(stderr, "macsim: %s\n", foundation::errnoMessage("cannot become " + user->name).c_str());
      _exit(126);
    }
    if (::chdir(user->home.c_str()) != 0 && ::chdir("/") != 0) _exit(126);
  }
  auto envp = foundation::execPointers(env);
  const std::string socketFd = std::to_string(hostedServiceSocketFd);
  const std::string readyFd = std::to_string(hostedServiceReadyFd);
  const char* plain[] = {path, nullptr};
  const char* withSocket[] = {path, "--socket-fd", socketFd.c_str(), "--ready-fd", readyFd.c_str(), nullptr};
  ::execve(path, const_cast<char* const*>(handed ? withSocket : plain), envp.data());
  std::fprintf(stderr, "macsim: %s\n", foundation::errnoMessage(std::string("cannot run ") + path).c_str());
  _exit(127);
}

pid_t spawnLaunchd() {
  return spawnService(launchdPath, std::nullopt, 1,
                      {std::string("PATH=") + foundation::systemPath, "HOME=/var/root", "USER=root",
                       "LOGNAME=root", "SHELL=/bin/bash"});
}

// The hosted service, started as its own user, serving the socket; `ready` reads what it says
// once it serves.
struct HostedService {
  pid_t pid = -1;
  UniqueFd ready;
};

// The hosted service, when the image holds it, as its own user, serving `socket`; the failure
// says why it could not be started.
Result<HostedService> spawnHostedService(int socket) {
  const auto user = identityFor(hostedServiceUser);
  if (!user) return fail("not starting " + std::string(hostedServicePath) + ": " + user.error());
  auto log = openLog(hostedServiceLog);
  if (!log) return fail("not starting " + std::string(hostedServicePath) + ": " + log.error());
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return fail(foundation::errnoMessage("pipe"));
  UniqueFd readEnd{pipe[0]}, writeEnd{pipe[1]};
  HostedService service;
  service.pid = spawnService(hostedServicePath, *user, log->get(),
                             {std::string("PATH=") + foundation::systemPath, "HOME=" + user->home,
                              "USER=" + user->name, "LOGNAME=" + user->name, "SHELL=" + user->shell},
                             socket, writeEnd.get());
  if (service.pid < 0) return fail(foundation::errnoMessage("fork"));
  ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
  service.ready = std::move(readEnd);
  return service;
}

// The last line of the hosted service's log that is not empty: what it said when it ended.
std::string lastLogLine() {
  auto text = foundation::readFileFollowing(hostedServiceLog, 1 << 20);
  if (!text) return "";
  std::string_view rest = foundation::trimWhitespace(*text);
  const auto newline = rest.rfind('\n');
  if (newline != std::string_view::npos) rest.remove_prefix(newline + 1);
  return std::string(rest.substr(0, 500));
}

// A socket listening on `address` (a literal IPv4 address), the hosted service's port,
// close-on-exec; the failure says why (another program holding the address, most often).
Result<UniqueFd> bindHostedServiceSocket(const std::string& address) {
  const int port = hostedServicePort;
  const std::string shown = address + ":" + std::to_string(port);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) return fail("not an IPv4 address: " + address);
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!fd.valid()) return fail(foundation::errnoMessage("socket"));
  // Connections of a sandbox just stopped, still in TIME_WAIT, do not keep the address; a
  // socket that listens there still does (SO_REUSEPORT, which would share it, is never set).
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return fail(foundation::errnoMessage("setsockopt SO_REUSEADDR"));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(fd.get(), 128) != 0) {
    const int error = errno;
    return fail(foundation::errnoMessage("cannot listen on " + shown + " for the hosted service", error) +
                (error == EADDRINUSE ? " (another program holds that address and port)" : ""));
  }
  return fd;
}

// Whether any process but the first is left in the sandbox (seen through its own /proc).
bool othersRemain() {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return false;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string_view name = entry->d_name;
    if (name != "1" && !name.empty() && name.find_first_not_of("0123456789") == name.npos)
      return true;
  }
  return false;
}

// Descriptors the holder keeps: its status pipe, the lock and (until the root changes) the
// sandbox directory.
constexpr int statusSlot = 3;
constexpr int lockSlot = 4;
constexpr int dirSlot = 5;
constexpr int hostedSocketSlot = 6;

[[noreturn]] void holderMain(int statusFd, int lockFd, const Sandbox& sandbox, const HostFacts& host,
                             bool rootStarted) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&signals, s);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // What runs inside starts with the Mac's umask, whatever the caller's was.
  ::umask(022);
  // Root inside may not look into this process (/proc/1/fd, ptrace): it holds descriptors of
  // the host (the lock, the status pipe) and began with the host's view. (Started by another
  // user, root inside is that user, who must still find it through /proc.)
  if (rootStarted) ::prctl(PR_SET_DUMPABLE, 0);

  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd : {0, 1, 2}) ::dup2(null, fd);
  // Moved clear of each other first, then into their slots, whatever numbers they had.
  const int status = ::fcntl(statusFd, F_DUPFD_CLOEXEC, 10);
  const int lock = ::fcntl(lockFd, F_DUPFD_CLOEXEC, 10);
  // Mounts can only be made on what this (new) mount namespace holds: the directory is opened
  // again here, through the working directory the new namespace carried over (the caller's path
  // to it may pass directories the sandbox's root cannot enter), and must be the one the caller
  // checked.
  int dir = -1;
  {
    UniqueFd reopened{::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    struct stat now {}, checked {};
    if (reopened.valid() && ::fstat(reopened.get(), &now) == 0 && ::fstat(sandbox.fd.get(), &checked) == 0 &&
        now.st_dev == checked.st_dev && now.st_ino == checked.st_ino)
      dir = ::fcntl(reopened.get(), F_DUPFD_CLOEXEC, 10);
  }
  ::dup3(status, statusSlot, O_CLOEXEC);
  ::dup3(lock, lockSlot, O_CLOEXEC);
  if (dir >= 0) ::dup3(dir, dirSlot, O_CLOEXEC);
  ::close_range(dirSlot + 1, ~0U, 0);
  int statusOut = statusSlot;
  auto fail = [&](const std::string& message) {
    writeLine(statusOut, "error " + message);
    _exit(1);
  };
  if (dir < 0) fail(sandbox.dir + " was moved");
  const auto address = sandboxAddress(dirSlot);

  if (auto mounted = mountSandbox(dirSlot, host); !mounted) fail(mounted.error());
  if (auto pivoted = pivotIntoRoot(dirSlot); !pivoted) fail(pivoted.error());
  // Nothing of the host stays open in here once the root has changed.
  ::close(dirSlot);

  // The log is opened inside, where no link can lead out of the sandbox.
  auto log = openLog(launchdLog);
  if (!log) fail(log.error());
  ::dup2(log->get(), 1);
  ::dup2(log->get(), 2);
  log = UniqueFd{};
  if (auto made = ensureRuntimeDirectory("/private/var/run/user/" + std::to_string(consoleUid),
                                         consoleUid, staffGid);
      !made)
    fail(made.error());

  // The hosted service's address is the sandbox's before anything inside runs, and stays so
  // while the sandbox runs (the holder keeps the socket), so nobody else can take it and
  // receive what the Mac sends its account.
  int hostedSocket = -1;
  if (::access(hostedServicePath, X_OK) == 0) {
    if (!address) fail("the hosted service's address: " + address.error());
    auto bound = bindHostedServiceSocket(*address);
    if (!bound) fail(bound.error());
    if (::dup3(bound->get(), hostedSocketSlot, O_CLOEXEC) < 0) fail(foundation::errnoMessage("dup3"));
    hostedSocket = hostedSocketSlot;
  }

  struct stat st {};
  if (::lstat(socketPath, &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socketPath);
  pid_t launchd = -1;
  HostedService hosted;
  bool hostedStarted = false;  // or none to start
  bool hostedReady = false;
  auto startHosted = [&] {
    hostedStarted = true;
    if (hostedSocket < 0) {
      hostedReady = true;
      return;
    }
    auto started = spawnHostedService(hostedSocket);
    if (!started) fail(started.error());
    hosted = std::move(*started);
  };
  if (::access(launchdPath, X_OK) == 0) {
    launchd = spawnLaunchd();
    if (launchd < 0) fail(foundation::errnoMessage("fork"));
    writeLine(statusOut, "ready-launchd");
  } else {
    writeLine(statusOut, "ready");
    startHosted();
  }
  bool up = false;
  // What the hosted service said before it ended: "ready", or nothing.
  std::string readyText;

  // Reap whatever ends inside; on a stop request, ask everyone to end, give them a moment, then
  // leave (the kernel kills what is left when the namespace's first process exits).
  std::optional<Clock::time_point> deadline;
  while (true) {
    const long waitNs = deadline ? 20'000'000 : (!up ? 50'000'000 : 999'999'999);
    struct timespec wait = {0, waitNs};
    siginfo_t info{};
    const int signal = ::sigtimedwait(&signals, &info, &wait);
    if (signal > 0 && signal != SIGCHLD && !deadline) {
      ::kill(-1, SIGTERM);
      deadline = Clock::now() + std::chrono::seconds(3);
    }
    if (hosted.ready.valid()) {
      char buffer[64];
      ssize_t n;
      while ((n = ::read(hosted.ready.get(), buffer, sizeof buffer)) > 0) readyText.append(buffer, static_cast<std::size_t>(n));
      if (readyText.find('\n') != std::string::npos || n == 0) {
        hostedReady = readyText.starts_with("ready\n");
        hosted.ready = UniqueFd{};
      }
    }
    while (true) {
      int waited = 0;
      const pid_t ended = ::waitpid(-1, &waited, WNOHANG);
      if (ended <= 0) break;
      const int code = foundation::decodeWaitStatus(waited);
      if (ended == launchd) {
        if (!deadline) std::fprintf(stderr, "macsim: launchd ended with status %d\n", code);
        writeLine(statusOut, "launchd-ended " + std::to_string(code));
        ::close(statusOut);
        statusOut = -1;
        launchd = -1;
      } else if (ended == hosted.pid) {
        if (!deadline) std::fprintf(stderr, "macsim: %s ended with status %d\n", hostedServicePath, code);
        hosted.pid = -1;
        // Ended before it served: the sandbox is not up, and its log says why.
        if (!up && !deadline && !hostedReady) {
          writeLine(statusOut, "hosted-ended " + std::to_string(code) + " " + lastLogLine());
          _exit(1);
        }
      }
    }
    if (!hostedStarted && launchd > 0 && !deadline && socketListens(socketPath)) {
      writeLine(statusOut, "launchd-up");
      startHosted();
    }
    if (!up && hostedStarted && hostedReady && !deadline) {
      up = true;
      writeLine(statusOut, "up");
    }
    if (deadline && (Clock::now() >= *deadline || !othersRemain())) _exit(0);
  }
}

}  // namespace

HostFacts currentHostFacts() {
  HostFacts host;
  for (const char* name : hostSystemDirectories) {
    struct stat st {};
    if (::lstat((std::string("/") + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      host.systemDirectories.emplace_back(name);
  }
  struct stat st {};
  host.x11 = ::lstat(x11Directory, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0;
  host.devShm = ::lstat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode);
  return host;
}

std::vector<MountStep> mountPlan(const HostFacts& host) {
  using Kind = MountStep::Kind;
  std::vector<MountStep> plan = {
      {Kind::UsrOverlay, "usr", "/usr"},
      // The host's devices, read-only: a device node stays usable on a read-only mount.
      {Kind::HostReadOnly, "dev", "/dev", true},
      {Kind::Devpts, "dev/pts", ""},
  };
  if (host.devShm) plan.push_back({Kind::Tmpfs, "dev/shm", ""});
  plan.push_back({Kind::Proc, "proc", ""});
  plan.push_back({Kind::OwnReadOnly, "proc/sys", ""});
  for (const std::string& name : host.systemDirectories)
    plan.push_back({Kind::HostReadOnly, name, "/" + name, true});
  // The display's sockets: clients connect through a read-only directory.
  if (host.x11) plan.push_back({Kind::HostReadOnly, "private/tmp/.X11-unix", x11Directory, false});
  return plan;
}

Result<HolderStart> spawnHolder(const Sandbox& sandbox, int lockFd, const HostFacts& host,
                                const IdMapping& mapping) {
  MapHandshake handshake;
  if (!handshake.valid()) return fail(foundation::errnoMessage("pipe"));
  int pidPipe[2], statusPipe[2];
  if (::pipe2(pidPipe, O_CLOEXEC) != 0) return fail(foundation::errnoMessage("pipe"));
  if (::pipe2(statusPipe, O_CLOEXEC) != 0) {
    ::close(pidPipe[0]);
    ::close(pidPipe[1]);
    return fail(foundation::errnoMessage("pipe"));
  }
  std::fflush(nullptr);
  const pid_t intermediate = ::fork();
  if (intermediate == 0) {
    ::close(pidPipe[0]);
    ::close(statusPipe[0]);
    ::setsid();
    // The new mount namespace carries the working directory over into its copy of the mounts.
    if (::fchdir(sandbox.fd.get()) != 0) {
      writeLine(pidPipe[1], "error " + foundation::errnoMessage("enter " + sandbox.dir));
      _exit(1);
    }
    // A user namespace first: it owns the mount and PID namespaces made after it.
    if (auto entered = handshake.enterInChild(CLONE_NEWNS | CLONE_NEWPID); !entered) {
      writeLine(pidPipe[1], "error " + entered.error());
      _exit(1);
    }
    const pid_t holder = ::fork();
    if (holder < 0) {
      writeLine(pidPipe[1], "error " + foundation::errnoMessage("fork"));
      _exit(1);
    }
    if (holder == 0) {
      ::close(pidPipe[1]);
      holderMain(statusPipe[1], lockFd, sandbox, host, mapping.direct);
    }
    writeLine(pidPipe[1], std::to_string(holder));
    _exit(0);
  }
  ::close(pidPipe[1]);
  ::close(statusPipe[1]);
  UniqueFd pidRead{pidPipe[0]}, statusRead{statusPipe[0]};
  if (intermediate < 0) return fail(foundation::errnoMessage("fork"));
  if (auto mapped = handshake.mapFromParent(intermediate, mapping); !mapped) {
    ::kill(intermediate, SIGKILL);
    while (::waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail("cannot enter a user namespace: " + mapped.error());
  }

  std::string pidText;
  char buffer[512];
  while (true) {
    const ssize_t n = ::read(pidRead.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pidText.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string_view line = foundation::trimWhitespace(pidText);
  if (line.starts_with("error ")) return fail(std::string(line.substr(6)));
  pid_t holder = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), holder);
  if (ec != std::errc{} || end != line.data() + line.size() || holder <= 1)
    return fail("the sandbox's first process did not report");
  return HolderStart{holder, std::move(statusRead)};
}

Status ensureRuntimeDirectory(const std::string& path, uid_t uid, gid_t gid) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(foundation::errnoMessage("mkdir " + path));
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!fd.valid()) return fail(foundation::errnoMessage("open " + path));
  if (::fchown(fd.get(), uid, gid) != 0) return fail(foundation::errnoMessage("chown " + path));
  if (::fchmod(fd.get(), 0700) != 0) return fail(foundation::errnoMessage("chmod " + path));
  return {};
}

Status ensureTemporaryFolder(const TemporaryFolder& folder, uid_t uid, gid_t gid) {
  // Each level below /private/var, opened as a directory and never through a link, then given
  // its owner and mode; only the user's own level can hold what the user made.
  struct Level {
    std::string path;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  const std::string folders = "/private/var/folders";
  const Level levels[] = {{folders, 0, 0, 0755},
                          {folder.bucket, 0, 0, 0755},
                          {folder.user, uid, gid, 0755},
                          {folder.path, uid, gid, 0700}};
  UniqueFd parent{::open("/private/var", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!parent.valid()) return fail(foundation::errnoMessage("open /private/var"));
  for (const auto& level : levels) {
    const std::string name = level.path.substr(level.path.rfind('/') + 1);
    if (::mkdirat(parent.get(), name.c_str(), level.mode) != 0 && errno != EEXIST)
      return fail(foundation::errnoMessage("mkdir " + level.path));
    UniqueFd fd{::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!fd.valid()) return fail(foundation::errnoMessage("open " + level.path));
    if (::fchown(fd.get(), level.uid, level.gid) != 0) return fail(foundation::errnoMessage("chown " + level.path));
    if (::fchmod(fd.get(), level.mode) != 0) return fail(foundation::errnoMessage("chmod " + level.path));
    parent = std::move(fd);
  }
  return {};
}

}  // namespace macsim
