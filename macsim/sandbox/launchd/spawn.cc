#include "macsim/sandbox/launchd/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "foundation/errors.h"
#include "foundation/process.h"
#include "macsim/sandbox/launchd/log.h"

namespace macsim::launchd {

namespace {

constexpr int protectedCapabilities[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};
// What could take a hidden directory back: mounts, and other processes' views of the files.
constexpr int administrationCapabilities[] = {CAP_SYS_ADMIN, CAP_SYS_PTRACE};

// statx's unique mount id and statmount (Linux 6.8), declared here for older headers.
constexpr unsigned statxMountIdUnique = 0x4000;
constexpr long statmountSyscall = 457;
constexpr unsigned long statmountBasic = 0x2;
struct MountIdRequest {
  std::uint32_t size;
  std::uint32_t spare;
  std::uint64_t mountId;
  std::uint64_t parameter;
};
struct MountStatus {
  std::uint32_t size;
  std::uint32_t options;
  std::uint64_t mask;
  std::uint32_t deviceMajor, deviceMinor;
  std::uint64_t magic;
  std::uint32_t flags;
  std::uint32_t fsType;
  std::uint64_t mountId, parentId;
  std::uint32_t mountIdOld, parentIdOld;
  std::uint64_t attributes;
  std::uint64_t propagation;
  std::uint64_t peerGroup, master, propagateFrom;
  std::uint32_t root, point;
  std::uint64_t spare[50];
};

// A line for the service's log (the child's standard error until its own is in place): the
// path is the job's, which its user wrote, so it is escaped as every line of the log is.
void writeError(const char* what, const std::string& path) {
  const std::string line = formatLogLine(foundation::errnoMessage(std::string(what) + " " + path));
  [[maybe_unused]] auto ignored = ::write(2, line.data(), line.size());
}

// A job's output file, or /dev/null. Opened without waiting: a FIFO there (which waits for a
// reader) would hold the launch while whoever planted it works on what is about to run. Only
// a regular file or a terminal-like device takes the output.
int openOutput(const std::optional<std::string>& path) {
  if (path) {
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISCHR(st.st_mode)) &&
          ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0)
        return fd;
      ::close(fd);
      writeError("not a file for output:", *path);
    }
  }
  return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

// Puts `fd` at `target` without the close-on-exec flag.
void place(int fd, int target) {
  if (fd < 0) return;
  if (fd == target) {
    ::fcntl(fd, F_SETFD, 0);
  } else {
    ::dup2(fd, target);
  }
}

bool dropCapabilities(std::initializer_list<int> capabilities) {
  bool ok = true;
  for (int capability : capabilities)
    if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) ok = false;
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) ok = false;

  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int capability : capabilities) {
    const auto bit = static_cast<__u32>(1u) << (capability % 32);
    auto& word = data[capability / 32];
    word.effective &= ~bit;
    word.permitted &= ~bit;
    word.inheritable &= ~bit;
  }
  if (::syscall(SYS_capset, &header, data) != 0) ok = false;
  return ok;
}

// Whether a mount onto the directory `fd` stays in this mount namespace: its mount does not
// share mounts with others. False when that cannot be told.
bool mountStaysHere(int fd) {
  struct statx status {};
  if (::statx(fd, "", AT_EMPTY_PATH, statxMountIdUnique, &status) != 0 || !(status.stx_mask & statxMountIdUnique))
    return false;
  MountIdRequest request{sizeof(MountIdRequest), 0, status.stx_mnt_id, statmountBasic};
  MountStatus mount{};
  if (::syscall(statmountSyscall, &request, &mount, sizeof mount, 0) != 0) return false;
  if (!(mount.mask & statmountBasic)) return false;
  return (mount.propagation & MS_SHARED) == 0;
}

// A new mount namespace of this process: true when it is made and its mounts are all private.
// Outside a chroot every mount becomes private; inside one the root may be no mount point, and
// each mount made is then judged by itself (mountStaysHere).
bool ownMountNamespace(bool& allPrivate) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  allPrivate = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return true;
}

// Binds the verified copy `copy` read-only over `original` in a new mount namespace of this
// process. False when that cannot be done without the mount showing elsewhere.
bool bindCopy(const SpawnSpec::BoundCopy& bound) {
  bool allPrivate = false;
  if (!ownMountNamespace(allPrivate)) return false;
  const int target = ::open(bound.original.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (target < 0) return false;
  char via[64];
  std::snprintf(via, sizeof via, "/proc/self/fd/%d", target);
  const bool ok = (allPrivate || mountStaysHere(target)) && ::access(via, F_OK) == 0 &&
                  ::mount(bound.copy.c_str(), via, nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
                  ::mount(nullptr, bound.original.c_str(), nullptr,
                          MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
  ::close(target);
  return ok;
}

// The program at its own path once the copy is bound there, when it is the very file
// `executable` (the copy's); -1 otherwise (the bundle's path was moved away meanwhile).
int openThroughBind(const std::string& path, int executable) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat bound {}, copy {};
  if (::fstat(fd, &bound) != 0 || ::fstat(executable, &copy) != 0 || bound.st_dev != copy.st_dev ||
      bound.st_ino != copy.st_ino) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Puts an empty, read-only directory over `path` in a new mount namespace of this process.
// True when it is hidden, or there is nothing at `path` to hide.
bool hide(const std::string& path) {
  bool allPrivate = false;
  if (!ownMountNamespace(allPrivate)) return false;
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (!allPrivate && !mountStaysHere(fd))) {
    ::close(fd);
    return false;
  }
  char options[128];
  std::snprintf(options, sizeof options, "size=4k,nr_inodes=16,mode=%o,uid=%u,gid=%u",
                static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_gid));
  char via[64];
  std::snprintf(via, sizeof via, "/proc/self/fd/%d", fd);
  const bool viaProc = ::access(via, F_OK) == 0;
  const bool mounted = ::mount("tmpfs", viaProc ? via : path.c_str(), "tmpfs",
                               MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, options) == 0;
  ::close(fd);
  return mounted;
}

}  // namespace

bool dropProtectedCapabilities() {
  return dropCapabilities({protectedCapabilities[0], protectedCapabilities[1], protectedCapabilities[2]});
}

foundation::Result<pid_t> spawnProcess(const SpawnSpec& spec) {
  // Everything the child needs is prepared here: after fork only plain system calls run.
  auto argv = foundation::execPointers(spec.argv);
  auto environment = foundation::execPointers(spec.environment);

  const pid_t pid = ::fork();
  if (pid < 0) return foundation::fail(foundation::errnoMessage("fork"));
  if (pid != 0) return pid;

  foundation::resetSignalsForExec();
  ::setsid();
  ::umask(spec.umask);

  // The verified copy at the program's own path; the program's descriptor then the one seen
  // through the bind, so it knows itself by that path.
  int executableSource = spec.executableFd;
  if (spec.boundCopy && executableSource >= 0 && bindCopy(*spec.boundCopy)) {
    const int bound = openThroughBind(spec.path, executableSource);
    if (bound >= 0) executableSource = bound;
  }

  bool dropProtected = spec.dropProtectedCapabilities;
  if (spec.hideDirectory && !dropProtected) {
    if (hide(*spec.hideDirectory)) {
      if (!dropCapabilities({administrationCapabilities[0], administrationCapabilities[1]})) _exit(126);
    } else {
      dropProtected = true;
    }
  }

  // A user's job becomes its user before it opens anything, so its plist cannot name files
  // that only root may write.
  if (spec.uid) {
    if (dropProtected && !dropProtectedCapabilities()) _exit(126);
    const bool groups = spec.userName.empty() ? ::setgroups(0, nullptr) == 0
                                              : ::initgroups(spec.userName.c_str(), spec.gid) == 0;
    if (!groups || ::setgid(spec.gid) != 0 || ::setuid(*spec.uid) != 0) _exit(126);
  }

  const int input = spec.standardInputFd >= 0 ? spec.standardInputFd : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int output = spec.standardOutputFd >= 0 ? spec.standardOutputFd : openOutput(spec.standardOutPath);
  const int error = spec.standardErrorFd >= 0 ? spec.standardErrorFd : openOutput(spec.standardErrorPath);
  // Move them above 2 first so dup2 onto 0, 1, 2 cannot clobber one another.
  const int in = ::fcntl(input, F_DUPFD_CLOEXEC, 10);
  const int out = ::fcntl(output, F_DUPFD_CLOEXEC, 10);
  const int err = ::fcntl(error, F_DUPFD_CLOEXEC, 10);
  const int executable = executableSource >= 0 ? ::fcntl(executableSource, F_DUPFD_CLOEXEC, 10) : -1;
  place(in, 0);
  place(out, 1);
  place(err, 2);
  if (executable >= 0) {
    ::dup2(executable, 3);
    if (!spec.executableIsScript) ::fcntl(3, F_SETFD, FD_CLOEXEC);
    ::close_range(4, ~0U, 0);
  } else {
    ::close_range(3, ~0U, 0);
  }

  if (::chdir(spec.workingDirectory.c_str()) != 0) {
    writeError("cannot change to", spec.workingDirectory);
    if (::chdir("/") != 0) _exit(126);
  }
  // A root job opens its files with all its capabilities, as launchd does, and loses them after.
  if (!spec.uid && dropProtected && !dropProtectedCapabilities()) {
    writeError("cannot drop capabilities for", spec.path);
    _exit(126);
  }
  if (executable >= 0) {
    ::execveat(3, "", argv.data(), environment.data(), AT_EMPTY_PATH);
  } else {
    ::execve(spec.path.c_str(), argv.data(), environment.data());
  }
  writeError("cannot run", spec.path);
  _exit(127);
}

}  // namespace macsim::launchd
