#include "macsim/sandbox/sandbox.h"

#include <dirent.h>
#include <pwd.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <linux/magic.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "foundation/errors.h"
#include "foundation/file_io.h"
#include "foundation/process.h"
#include "foundation/text.h"
#include "foundation/unique_fd.h"
#include "macsim/client/client.h"
#include "macsim/sandbox/accounts.h"
#include "macsim/sandbox/tree.h"
#include "macsim/sandbox/userns.h"

namespace macsim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* launchdPath = "/usr/libexec/macsim/launchd";
constexpr const char* socketPath = macsim::client::fixedSocketPath;
constexpr const char* launchdLog = "/private/var/log/macsim-launchd.log";
constexpr const char* sandboxPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin";

void report(const std::string& message) { std::fprintf(stderr, "macsim: %s\n", message.c_str()); }

int failWith(const std::string& message) {
  report(message);
  return 1;
}



// Marks a directory of the overlay's upper layer opaque, so nothing below it shows through. An
// overlay mounted in a user namespace reads its marks from user.* attributes (userxattr).
Failure makeOpaque(const std::string& path, bool userNamespace) {
  foundation::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!fd.valid()) return foundation::errnoMessage("open " + path);
  const char* attribute = userNamespace ? "user.overlay.opaque" : "trusted.overlay.opaque";
  if (::fsetxattr(fd.get(), attribute, "y", 1, 0) != 0)
    return foundation::errnoMessage("mark " + path + " opaque");
  return std::nullopt;
}

// Where a sandbox keeps its parts, from its canonical directory.
struct Layout {
  std::string dir;
  std::string root() const { return dir + "/root"; }
  std::string upper() const { return dir + "/usr-upper"; }
  std::string work() const { return dir + "/usr-work"; }
  std::string pidFile() const { return dir + "/.macsim-pid"; }
  std::string marker() const { return dir + "/.macsim"; }
  std::string inside(const std::string& path) const { return root() + path; }
};

std::optional<std::string> canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

// The overlay's option string cannot quote these.
bool overlaySafe(const std::string& path) {
  return path.find_first_of(",:\\\n") == std::string::npos;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// How this process may build and enter sandboxes: as root in the host's user namespace, or as
// root of a user namespace of its own with `mapping`.
struct Access {
  bool usable = false;
  std::optional<IdMapping> mapping;  // absent: plain root
  std::string problem;               // why neither works
};

// Set (to 1) by tests only: root then takes the user-namespace path with maps it writes itself.
constexpr const char* testUserNamespaceVariable = "MACSIM_TEST_USER_NAMESPACE";

bool canMakeUserNamespace() {
  const pid_t child = ::fork();
  if (child == 0) _exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
  if (child < 0) return false;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return foundation::decodeWaitStatus(status) == 0;
}

Access availableAccess() {
  if (::geteuid() == 0) {
    const char* test = std::getenv(testUserNamespaceVariable);
    if (test != nullptr && std::string_view(test) == "1") return {true, testMapping(), ""};
    return {true, std::nullopt, ""};
  }
  if (!canMakeUserNamespace())
    return {false, std::nullopt,
            "needs root or unprivileged user namespaces (kernel.unprivileged_userns_clone)"};
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  std::string name = std::to_string(uid);
  if (const passwd* entry = ::getpwuid(uid); entry != nullptr) name = entry->pw_name;
  const auto subuid = foundation::readFileFollowing("/etc/subuid", 1 << 20);
  const auto subgid = foundation::readFileFollowing("/etc/subgid", 1 << 20);
  MappingDecision decision =
      decideMapping(name, uid, gid, subuid.value_or(""), subgid.value_or(""));
  if (!decision.mapping) return {false, std::nullopt, decision.refusal};
  for (const char* mapper : {"/usr/bin/newuidmap", "/usr/bin/newgidmap"}) {
    if (::access(mapper, X_OK) != 0)
      return {false, std::nullopt,
              std::string("needs ") + mapper +
                  " to map the sandbox's users (install the Debian package uidmap)"};
  }
  return {true, std::move(decision.mapping), ""};
}

// Runs `body` in a child that is root of a new user namespace with `mapping`, where the
// sandbox's files show their owners; the child's exit status (it reports its own failures).
int inUserNamespace(const IdMapping& mapping, const std::function<int()>& body) {
  MapHandshake handshake;
  if (!handshake.valid()) return failWith(foundation::errnoMessage("pipe"));
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return failWith(foundation::errnoMessage("fork"));
  if (child == 0) {
    int code = 1;
    if (auto failure = handshake.enterInChild(0)) report(*failure);
    else code = body();
    std::fflush(nullptr);
    _exit(code);
  }
  const auto failure = handshake.mapFromParent(child, mapping);
  if (failure) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (failure) return failWith("cannot enter a user namespace: " + *failure);
  const int code = foundation::decodeWaitStatus(status);
  return code < 0 ? 1 : code;
}

// The sandbox at `dir`; `complete` also asks for its root tree (a create cut short leaves only
// the marker, which destroy still accepts).
std::optional<Layout> existingSandbox(const std::string& dir, std::string& error,
                                      bool complete = true) {
  const auto path = canonical(dir);
  if (!path || !isDirectory(*path)) {
    error = "no sandbox at " + dir;
    return std::nullopt;
  }
  Layout layout{*path};
  if (!exists(layout.marker()) || (complete && !isDirectory(layout.root()))) {
    error = dir + " is not a macsim sandbox";
    return std::nullopt;
  }
  return layout;
}

// ---- create -------------------------------------------------------------------------------

struct DirectorySpec {
  const char* path;  // inside the root
  mode_t mode;
  Owner owner;
};

constexpr Owner rootOwner{0, 0};
constexpr Owner adminOwner{0, adminGid};
constexpr Owner consoleOwner{consoleUid, staffGid};
constexpr Owner tccOwner{tccUid, tccGid};

const DirectorySpec rootDirectories[] = {
    {"/private", 0755, rootOwner},
    {"/private/etc", 0755, rootOwner},
    {"/private/tmp", 01777, rootOwner},
    {"/private/var", 0755, rootOwner},
    {"/private/var/db", 0755, rootOwner},
    {"/private/var/db/macsim", 0700, rootOwner},
    {"/private/var/db/dslocal", 0755, rootOwner},
    {"/private/var/db/dslocal/nodes", 0755, rootOwner},
    {"/private/var/db/dslocal/nodes/Default", 0755, rootOwner},
    {"/private/var/db/dslocal/nodes/Default/users", 0755, rootOwner},
    {"/private/var/db/dslocal/nodes/Default/groups", 0755, rootOwner},
    {"/private/var/empty", 0755, rootOwner},
    {"/private/var/log", 0755, rootOwner},
    {"/private/var/root", 0750, rootOwner},
    {"/private/var/run", 0755, rootOwner},
    {"/private/var/run/macsim", 0755, rootOwner},
    {"/private/var/run/user", 0755, rootOwner},
    {"/private/var/tmp", 01777, rootOwner},
    {"/usr", 0755, rootOwner},
    {"/dev", 0755, rootOwner},
    {"/proc", 0555, rootOwner},
    {"/Applications", 0775, adminOwner},
    {"/Library", 0755, rootOwner},
    {"/Library/Application Support", 0755, rootOwner},
    {"/Library/Application Support/com.apple.TCC", 0700, tccOwner},
    {"/Library/LaunchAgents", 0755, rootOwner},
    {"/Library/LaunchDaemons", 0755, rootOwner},
    {"/Library/Logs", 0755, rootOwner},
    {"/Library/Preferences", 0755, rootOwner},
    {"/System", 0755, rootOwner},
    {"/System/Library", 0755, rootOwner},
    {"/Users", 0755, rootOwner},
    {"/Users/Shared", 01777, rootOwner},
    {"/Users/alex", 0755, consoleOwner},
};

// As on macOS: the familiar top-level names lead into /private.
const std::pair<const char*, const char*> rootLinks[] = {
    {"/etc", "private/etc"},
    {"/var", "private/var"},
    {"/tmp", "private/tmp"},
    // Where Linux programs among the stand-ins look for runtime files.
    {"/run", "private/var/run"},
};

// Host top-level directories that merged-/usr systems make links into /usr.
const char* const hostSystemDirectories[] = {"bin", "sbin", "lib", "lib32", "lib64", "libx32"};

// Host configuration programs inside need (the dynamic linker's cache, alternatives, fonts, …).
const char* const hostEtcEntries[] = {
    "alternatives", "bash.bashrc", "ca-certificates.conf", "dbus-1", "debian_version",
    "fonts", "gai.conf", "host.conf", "inputrc", "ld.so.cache", "ld.so.conf", "ld.so.conf.d",
    "localtime", "machine-id", "magic", "magic.mime", "mime.types", "os-release", "profile",
    "protocols", "resolv.conf", "services", "ssl/certs", "ssl/openssl.cnf", "terminfo",
    "timezone", "X11", "xdg",
};

Failure makeRootLinks(const Layout& layout) {
  for (const auto& [path, target] : rootLinks) {
    if (::symlink(target, layout.inside(path).c_str()) != 0)
      return foundation::errnoMessage("symlink " + layout.inside(path));
  }
  for (const char* name : hostSystemDirectories) {
    const std::string host = std::string("/") + name;
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) continue;
    const std::string inside = layout.inside(host);
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlink(host.c_str(), target, sizeof target - 1);
      if (n < 0) return foundation::errnoMessage("readlink " + host);
      target[n] = '\0';
      if (::symlink(target, inside.c_str()) != 0) return foundation::errnoMessage("symlink " + inside);
    } else if (S_ISDIR(st.st_mode)) {
      // Not merged into /usr on this host: start binds the host's directory here.
      if (auto failure = makeDirectory(inside, 0755, rootOwner)) return failure;
    }
  }
  return std::nullopt;
}

Failure writeEtc(const Layout& layout, const std::optional<std::string>& consoleHash) {
  const std::string etc = layout.inside("/private/etc");
  struct File {
    const char* name;
    std::string content;
    mode_t mode;
  };
  const File files[] = {
      {"passwd", passwdText(sandboxUsers()), 0644},
      {"group", groupText(sandboxGroups()), 0644},
      {"shadow", shadowText(sandboxUsers(), consoleHash), 0600},
      {"nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\nhosts: files dns\n", 0644},
      {"hosts", "127.0.0.1\tlocalhost\n::1\tlocalhost\n", 0644},
      {"shells", "/bin/sh\n/bin/bash\n/usr/bin/bash\n", 0644},
  };
  for (const File& file : files) {
    if (auto failure = writeFile(etc + "/" + file.name, file.content, file.mode, rootOwner))
      return failure;
  }
  for (const char* entry : hostEtcEntries) {
    const std::string host = std::string("/etc/") + entry;
    if (!exists(host)) continue;
    const std::string name = entry;
    if (const std::size_t slash = name.find('/'); slash != std::string::npos) {
      if (auto failure = makeDirectory(etc + "/" + name.substr(0, slash), 0755, rootOwner))
        return failure;
    }
    if (auto failure = copyTree(host, etc + "/" + name, {rootOwner, false})) return failure;
  }
  return std::nullopt;
}

// The image's usr/ goes into the /usr overlay's upper layer, the rest into the root; names the
// root keeps as links into /private (etc, var, tmp) land behind them.
Failure layImage(const Layout& layout, const std::string& image) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(image.c_str()), ::closedir);
  if (!dir) return foundation::errnoMessage("open image " + image);
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string destination;
    if (name == "usr") destination = layout.upper();
    else if (name == "etc" || name == "var" || name == "tmp")
      destination = layout.inside("/private/" + name);
    else destination = layout.inside("/" + name);
    if (auto failure = copyTree(image + "/" + name, destination, {rootOwner, true}))
      return failure;
  }
  return std::nullopt;
}

Failure buildSandbox(const Layout& layout, const CreateCommand& command,
                     const std::optional<std::string>& consoleHash, bool userNamespace) {
  if (auto failure = writeFile(layout.marker(), "macsim sandbox\n", 0644, rootOwner)) return failure;
  for (const std::string& path : {layout.root(), layout.upper(), layout.work()}) {
    if (auto failure = makeDirectory(path, 0755, rootOwner)) return failure;
  }
  for (const DirectorySpec& spec : rootDirectories) {
    if (auto failure = makeDirectory(layout.inside(spec.path), spec.mode, spec.owner))
      return failure;
  }
  if (auto failure = makeRootLinks(layout)) return failure;
  if (auto failure = makeDirectory(layout.inside("/private/var/run/user/501"), 0700, consoleOwner))
    return failure;
  // The privacy database stands in as a probe: readable only by its owner.
  if (auto failure =
          writeFile(layout.inside("/Library/Application Support/com.apple.TCC/TCC.db"),
                    "macsim privacy database\n", 0600, tccOwner))
    return failure;
  for (const char* path : {"/local", "/local/bin", "/libexec", "/libexec/macsim"}) {
    if (auto failure = makeDirectory(layout.upper() + path, 0755, rootOwner)) return failure;
  }
  // An opaque /usr/local hides the host's: the Mac's starts empty but for what is installed.
  if (auto failure = makeOpaque(layout.upper() + "/local", userNamespace)) return failure;
  if (auto failure = writeEtc(layout, consoleHash)) return failure;
  if (auto failure = layImage(layout, command.image)) return failure;
  // The image must not open up the root service's state.
  if (auto failure = makeDirectory(layout.inside("/private/var/db/macsim"), 0700, rootOwner))
    return failure;
  for (const std::string& app : command.apps) {
    std::string name = app;
    while (name.size() > 1 && name.ends_with("/")) name.pop_back();
    name = name.substr(name.find_last_of('/') + 1);
    if (auto failure = copyTree(app, layout.inside("/Applications/" + name), {consoleOwner, false}))
      return failure;
  }
  return std::nullopt;
}

// ---- the holder (first process of the sandbox's PID namespace) ------------------------------

void writeLine(int fd, const std::string& line) {
  if (fd < 0) return;
  const std::string text = line + "\n";
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
}

// Mounts onto `target` through a descriptor opened without following links, so a link planted
// in the tree cannot redirect the mount.
Failure mountOnto(const std::string& target, const char* source, const char* type,
                  unsigned long flags, const std::string& data) {
  foundation::UniqueFd fd{::open(target.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (fd.get() < 0) return foundation::errnoMessage("open mount point " + target);
  const std::string via = "/proc/self/fd/" + std::to_string(fd.get());
  if (::mount(source, via.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0)
    return foundation::errnoMessage(std::string("mount ") + (type ? type : source) + " on " + target);
  return std::nullopt;
}

Failure mountSandbox(const Layout& layout, bool userNamespace) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return foundation::errnoMessage("make mounts private");
  std::string options = "lowerdir=/usr,upperdir=" + layout.upper() + ",workdir=" + layout.work();
  if (userNamespace) options += ",userxattr";
  if (auto failure = mountOnto(layout.inside("/usr"), "overlay", "overlay", 0, options)) {
    if (userNamespace)
      return *failure + " (an overlay inside a user namespace needs Linux 5.11 or later and a "
                        "file system with user extended attributes)";
    struct statfs fs {};
    if (::statfs(layout.upper().c_str(), &fs) == 0 && fs.f_type == OVERLAYFS_SUPER_MAGIC)
      return *failure + " (" + layout.dir +
             " lies on an overlay, which cannot hold another overlay's upper layer: choose a "
             "directory on ext4, xfs or tmpfs)";
    return failure;
  }
  if (auto failure = mountOnto(layout.inside("/dev"), "/dev", nullptr, MS_BIND | MS_REC, ""))
    return failure;
  if (auto failure = mountOnto(layout.inside("/proc"), "proc", "proc",
                               MS_NOSUID | MS_NODEV | MS_NOEXEC, ""))
    return failure;
  for (const char* name : hostSystemDirectories) {
    const std::string host = std::string("/") + name;
    if (!isDirectory(host) || !isDirectory(layout.inside(host))) continue;
    if (auto failure = mountOnto(layout.inside(host), host.c_str(), nullptr, MS_BIND | MS_REC, ""))
      return failure;
  }
  // The host's X11 sockets, for a display later.
  if (isDirectory("/tmp/.X11-unix")) {
    const std::string target = layout.inside("/private/tmp/.X11-unix");
    if (!exists(target)) {
      if (auto failure = makeDirectory(target, 01777, rootOwner)) return failure;
    }
    if (auto failure = mountOnto(target, "/tmp/.X11-unix", nullptr, MS_BIND | MS_REC, ""))
      return failure;
  }
  return std::nullopt;
}

pid_t spawnLaunchd() {
  const pid_t child = ::fork();
  if (child != 0) return child;
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::setsid();
  const char* argv[] = {launchdPath, nullptr};
  const char* envp[] = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/var/root", "USER=root",
                        "LOGNAME=root", "SHELL=/bin/bash", nullptr};
  ::execve(launchdPath, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
  std::fprintf(stderr, "macsim: %s\n", foundation::errnoMessage(std::string("cannot run ") + launchdPath).c_str());
  _exit(127);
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

[[noreturn]] void holderMain(const Layout& layout, int statusFd, bool userNamespace) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&signals, s);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto fail = [&](const std::string& message) {
    writeLine(statusFd, "error " + message);
    _exit(1);
  };
  const int log = ::open(layout.inside(launchdLog).c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (log < 0) fail(foundation::errnoMessage("open " + layout.inside(launchdLog)));
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) fail(foundation::errnoMessage("open /dev/null"));
  ::dup2(null, 0);
  ::dup2(log, 1);
  ::dup2(log, 2);
  ::dup2(statusFd, 3);
  statusFd = 3;
  ::fcntl(statusFd, F_SETFD, FD_CLOEXEC);
  ::close_range(4, ~0U, 0);

  if (auto failure = mountSandbox(layout, userNamespace)) fail(*failure);
  if (::chdir(layout.root().c_str()) != 0 || ::chroot(".") != 0 || ::chdir("/") != 0)
    fail(foundation::errnoMessage("chroot " + layout.root()));

  struct stat st {};
  if (::lstat(socketPath, &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socketPath);
  pid_t launchd = -1;
  if (::access(launchdPath, X_OK) == 0) {
    launchd = spawnLaunchd();
    if (launchd < 0) fail(foundation::errnoMessage("fork"));
    writeLine(statusFd, "ready-launchd");
  } else {
    writeLine(statusFd, "ready");
  }

  // Reap whatever ends inside; on a stop request, ask everyone to end, give them a moment, then
  // leave (the kernel kills what is left when the namespace's first process exits).
  std::optional<Clock::time_point> deadline;
  while (true) {
    struct timespec wait = deadline ? timespec{0, 20'000'000} : timespec{1, 0};
    siginfo_t info{};
    const int signal = ::sigtimedwait(&signals, &info, &wait);
    if (signal > 0 && signal != SIGCHLD && !deadline) {
      ::kill(-1, SIGTERM);
      deadline = Clock::now() + std::chrono::seconds(3);
    }
    while (true) {
      int status = 0;
      const pid_t ended = ::waitpid(-1, &status, WNOHANG);
      if (ended <= 0) break;
      if (ended == launchd) {
        const int code = foundation::decodeWaitStatus(status);
        if (!deadline) std::fprintf(stderr, "macsim: launchd ended with status %d\n", code);
        writeLine(statusFd, "launchd-ended " + std::to_string(code));
        ::close(statusFd);
        statusFd = -1;
        launchd = -1;
      }
    }
    if (deadline && (Clock::now() >= *deadline || !othersRemain())) _exit(0);
  }
}

// True when a server listens on the socket at `path`. Connected through a descriptor opened
// without following links, which also lifts the length limit of socket addresses.
bool socketListens(const std::string& path) {
  foundation::UniqueFd target{::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
  struct stat st {};
  if (target.get() < 0 || ::fstat(target.get(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  foundation::UniqueFd client{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (client.get() < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string via = "/proc/self/fd/" + std::to_string(target.get());
  std::memcpy(address.sun_path, via.c_str(), via.size() + 1);
  return ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// ---- finding a running sandbox ------------------------------------------------------------

// False once `pid` has ended: a zombie, or a process on its way out that has already let go of
// its namespaces (a dying namespace's first process can wait long for a zombie some outside
// parent never reaps, yet its mounts are gone by then).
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

// The holder's pid when the sandbox runs: the pid file names a live process whose root is the
// sandbox's root (so a reused pid is never taken for it).
std::optional<pid_t> runningHolder(const Layout& layout) {
  foundation::TrustRules rules;
  rules.maxSize = 64;
  rules.owner = ::geteuid();
  const auto text = foundation::readTrustedFile(layout.pidFile(), rules);
  if (!text) return std::nullopt;
  const std::string_view digits = foundation::trimWhitespace(*text);
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc{} || end != digits.data() + digits.size() || pid <= 1) return std::nullopt;
  if (!alive(pid)) return std::nullopt;
  char root[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/root";
  const ssize_t n = ::readlink(link.c_str(), root, sizeof root - 1);
  if (n < 0) return std::nullopt;
  root[n] = '\0';
  if (layout.root() != root) return std::nullopt;
  return pid;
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

std::vector<pid_t> processesIn(const NamespaceId& ns) {
  std::vector<pid_t> found;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return found;
  while (const dirent* entry = ::readdir(proc.get())) {
    pid_t pid = 0;
    const std::string_view name = entry->d_name;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc{} || end != name.data() + name.size()) continue;
    if (mountNamespaceOf(std::string(name)) == ns) found.push_back(pid);
  }
  return found;
}

bool waitUntil(Clock::duration limit, const auto& done) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Ends the sandbox's processes and waits until nothing holds its mount namespace any more.
Failure stopRunning(const Layout& layout) {
  const auto holder = runningHolder(layout);
  if (!holder) {
    ::unlink(layout.pidFile().c_str());
    return std::nullopt;
  }
  const auto ns = mountNamespaceOf(std::to_string(*holder));
  ::kill(*holder, SIGTERM);
  if (!waitUntil(std::chrono::seconds(5), [&] { return !alive(*holder); })) {
    ::kill(*holder, SIGKILL);
    if (!waitUntil(std::chrono::seconds(5), [&] { return !alive(*holder); }))
      return "the sandbox's first process (pid " + std::to_string(*holder) + ") does not end";
  }
  // Processes that entered from outside (macsim run) leave once their child is gone.
  if (ns) {
    auto empty = [&] { return processesIn(*ns).empty(); };
    if (!waitUntil(std::chrono::seconds(5), empty)) {
      for (pid_t pid : processesIn(*ns)) ::kill(pid, SIGKILL);
      if (!waitUntil(std::chrono::seconds(5), empty))
        return "processes still hold the sandbox's mounts";
    }
  }
  ::unlink(layout.pidFile().c_str());
  return std::nullopt;
}

// ---- run ----------------------------------------------------------------------------------

std::optional<Identity> identityFor(const std::string& user, std::string& error) {
  foundation::TrustRules rules;
  rules.maxSize = 1 << 20;
  rules.owner = 0;
  rules.noGroupOtherWrite = true;
  const auto passwd = foundation::readTrustedFile("/etc/passwd", rules);
  const auto group = foundation::readTrustedFile("/etc/group", rules);
  if (!passwd || !group) {
    error = "cannot read the sandbox's /etc/passwd and /etc/group";
    return std::nullopt;
  }
  auto identity = resolveIdentity(user, parsePasswd(*passwd), parseGroup(*group));
  if (!identity) error = "no user " + user + " in the sandbox";
  return identity;
}

// Makes the user's runtime directory (mode 0700, theirs), judging the opened directory.
Failure ensureRuntimeDirectory(const std::string& path, const Identity& identity) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return foundation::errnoMessage("mkdir " + path);
  foundation::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (fd.get() < 0) return foundation::errnoMessage("open " + path);
  if (::fchown(fd.get(), identity.uid, identity.gid) != 0) return foundation::errnoMessage("chown " + path);
  if (::fchmod(fd.get(), 0700) != 0) return foundation::errnoMessage("chmod " + path);
  return std::nullopt;
}

std::vector<std::string> environmentFor(const Identity& identity, const RunCommand& command,
                                        const std::optional<std::string>& runtimeDir) {
  std::vector<std::string> env = {"HOME=" + identity.home,   "USER=" + identity.name,
                                  "LOGNAME=" + identity.name, "SHELL=" + identity.shell,
                                  sandboxPath};
  if (runtimeDir) env.push_back("XDG_RUNTIME_DIR=" + *runtimeDir);
  for (const std::string& entry : command.environment) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
  }
  return env;
}

std::string valueOf(const std::vector<std::string>& env, const std::string& name) {
  for (const std::string& entry : env) {
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  }
  return "";
}

[[noreturn]] void execProgram(const std::vector<std::string>& argv,
                              const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int error = ENOENT;
  if (argv[0].find('/') != std::string::npos) {
    ::execve(argv[0].c_str(), args.data(), envp.data());
    error = errno;
  } else {
    const std::string path = valueOf(env, "PATH");
    for (std::string_view dir : foundation::splitNonEmpty(path, ':')) {
      const std::string candidate = std::string(dir) + "/" + argv[0];
      ::execve(candidate.c_str(), args.data(), envp.data());
      if (errno != ENOENT && errno != ENOTDIR) error = errno;
    }
  }
  std::fprintf(stderr, "macsim: %s\n", foundation::errnoMessage("cannot run " + argv[0], error).c_str());
  _exit(error == ENOENT ? 127 : 126);
}

[[noreturn]] void leave(const std::string& message) {
  report(message);
  std::fflush(nullptr);
  _exit(1);
}

volatile sig_atomic_t runChild = 0;

void forwardSignal(int signal) {
  if (runChild > 0) ::kill(runChild, signal);
}

}  // namespace

int createSandbox(const CreateCommand& command) {
  const Access access = availableAccess();
  if (!access.usable) return failWith(access.problem);
  const auto image = canonical(command.image);
  if (!image || !isDirectory(*image)) return failWith("no image directory at " + command.image);
  for (const std::string& app : command.apps) {
    if (!isDirectory(app)) return failWith("no application bundle at " + app);
  }
  // The password itself is kept only as long as hashing it takes.
  std::optional<std::string> consoleHash;
  if (command.passwordFile) {
    auto text = foundation::readFileFollowing(*command.passwordFile, 4096);
    if (!text) return failWith("cannot read the password file " + *command.passwordFile);
    std::string_view password(*text);
    password = password.substr(0, password.find('\n'));
    if (password.ends_with('\r')) password.remove_suffix(1);
    if (!password.empty()) consoleHash = hashPassword(password);
    ::explicit_bzero(text->data(), text->size());
    if (password.empty()) return failWith("the first line of " + *command.passwordFile + " is empty");
    if (!consoleHash) return failWith("cannot hash the password of " + *command.passwordFile);
  }
  bool made = false;
  if (::mkdir(command.dir.c_str(), 0755) == 0) {
    made = true;
  } else if (errno != EEXIST) {
    return failWith(foundation::errnoMessage("cannot create " + command.dir));
  } else {
    if (!isDirectory(command.dir)) return failWith(command.dir + " exists and is no directory");
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(command.dir.c_str()), ::closedir);
    if (!dir) return failWith(foundation::errnoMessage("cannot read " + command.dir));
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") return failWith(command.dir + " is not empty");
    }
  }
  const auto path = canonical(command.dir);
  Layout layout{path.value_or(command.dir)};
  const bool userNamespace = access.mapping.has_value();
  auto build = [&]() -> int {
    Failure failure;
    if (!path) failure = foundation::errnoMessage("resolve " + command.dir);
    else if (!overlaySafe(*path)) failure = "the sandbox path must not contain , : or \\: " + *path;
    else failure = buildSandbox(layout, command, consoleHash, userNamespace);
    if (!failure) return 0;
    report("cannot create the sandbox: " + *failure);
    if (made) removeTree(layout.dir);
    else removeContents(layout.dir);
    return 1;
  };
  if (!userNamespace) return build();
  // Inside, chown gives the files their sandbox owners as the mapped host ids.
  const int status = inUserNamespace(*access.mapping, build);
  // A child that never got to build leaves only the directory this made.
  if (status != 0 && made && isDirectory(layout.dir)) ::rmdir(layout.dir.c_str());
  return status;
}

// The holder's pid and the read end of its status lines, or the reason it could not start.
struct Holder {
  pid_t pid = -1;
  int statusFd = -1;
  std::string error;
};

// Forks the sandbox's first process: an intermediate child enters new mount and PID namespaces
// (inside a new user namespace with `mapping`, when given) and forks the holder (pid 1 there),
// reports its pid and leaves, so the holder belongs to no caller's session.
Holder spawnHolder(const Layout& layout, const std::optional<IdMapping>& mapping) {
  MapHandshake handshake;
  if (mapping && !handshake.valid()) return {-1, -1, foundation::errnoMessage("pipe")};
  int pidPipe[2], statusPipe[2];
  if (::pipe2(pidPipe, O_CLOEXEC) != 0) return {-1, -1, foundation::errnoMessage("pipe")};
  if (::pipe2(statusPipe, O_CLOEXEC) != 0) {
    ::close(pidPipe[0]);
    ::close(pidPipe[1]);
    return {-1, -1, foundation::errnoMessage("pipe")};
  }
  std::fflush(nullptr);
  const pid_t intermediate = ::fork();
  if (intermediate == 0) {
    ::close(pidPipe[0]);
    ::close(statusPipe[0]);
    ::setsid();
    if (mapping) {
      // A user namespace first: it owns the mount and PID namespaces made after it.
      if (auto failure = handshake.enterInChild(CLONE_NEWNS | CLONE_NEWPID)) {
        writeLine(pidPipe[1], "error " + *failure);
        _exit(1);
      }
    } else if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
      writeLine(pidPipe[1], "error " + foundation::errnoMessage("unshare"));
      _exit(1);
    }
    const pid_t holder = ::fork();
    if (holder < 0) {
      writeLine(pidPipe[1], "error " + foundation::errnoMessage("fork"));
      _exit(1);
    }
    if (holder == 0) {
      ::close(pidPipe[1]);
      holderMain(layout, statusPipe[1], mapping.has_value());
    }
    writeLine(pidPipe[1], std::to_string(holder));
    _exit(0);
  }
  ::close(pidPipe[1]);
  ::close(statusPipe[1]);
  foundation::UniqueFd pidRead{pidPipe[0]}, statusRead{statusPipe[0]};
  if (intermediate < 0) return {-1, -1, foundation::errnoMessage("fork")};
  if (mapping) {
    if (auto failure = handshake.mapFromParent(intermediate, *mapping)) {
      ::kill(intermediate, SIGKILL);
      while (::waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
      }
      return {-1, -1, "cannot enter a user namespace: " + *failure};
    }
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
  if (line.starts_with("error ")) return {-1, -1, std::string(line.substr(6))};
  pid_t holder = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), holder);
  if (ec != std::errc{} || end != line.data() + line.size() || holder <= 1)
    return {-1, -1, "the sandbox's first process did not report"};
  return {holder, statusRead.release(), ""};
}

// Lines the holder writes, read as they come.
class StatusLines {
 public:
  explicit StatusLines(int fd) : fd_(fd) {}

  // The next line within `timeoutMs`; "eof" once the holder closed its end; absent on timeout.
  std::optional<std::string> next(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      if (const std::size_t nl = pending_.find('\n'); nl != std::string::npos) {
        std::string text = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return text;
      }
      if (fd_.get() < 0) return std::string("eof");
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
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
  foundation::UniqueFd fd_;
  std::string pending_;
};

int startSandbox(const StartCommand& command) {
  const Access access = availableAccess();
  if (!access.usable) return failWith(access.problem);
  std::string error;
  const auto layout = existingSandbox(command.dir, error);
  if (!layout) return failWith(error);
  if (!overlaySafe(layout->dir))
    return failWith("the sandbox path must not contain , : or \\: " + layout->dir);
  if (runningHolder(*layout)) return failWith(command.dir + " is already running");
  if (access.mapping) {
    utsname host {};
    if (::uname(&host) == 0 && !overlayInUserNamespace(host.release))
      return failWith(std::string("cannot start: the /usr overlay inside a user namespace needs "
                                  "Linux 5.11 or later (this is ") +
                      host.release + "); run macsim as root");
  }
  ::unlink(layout->pidFile().c_str());

  const Holder holder = spawnHolder(*layout, access.mapping);
  if (holder.pid < 0) return failWith("cannot start: " + holder.error);
  StatusLines status(holder.statusFd);
  auto abandon = [&](const std::string& message) {
    ::kill(holder.pid, SIGKILL);
    waitUntil(std::chrono::seconds(5), [&] { return !alive(holder.pid); });
    ::unlink(layout->pidFile().c_str());
    return failWith(message);
  };
  // Recorded at once, so that a stop finds the sandbox even if this command is cut short.
  if (!foundation::writeAtomically(std::to_string(holder.pid) + "\n", layout->pidFile(), 0644))
    return abandon(foundation::errnoMessage("cannot write " + layout->pidFile()));

  const auto first = status.next(15000);
  if (!first) return abandon("cannot start: the sandbox did not come up");
  if (first->starts_with("error ")) return abandon("cannot start: " + first->substr(6));
  if (*first == "ready") return 0;
  if (*first != "ready-launchd") return abandon("cannot start: the sandbox's first process ended");

  // Up once the root service accepts connections.
  const std::string socket = layout->inside(socketPath);
  const std::string logHint = " (see " + layout->inside(launchdLog) + ")";
  const auto deadline = Clock::now() + std::chrono::seconds(command.timeoutSeconds);
  while (Clock::now() < deadline) {
    if (socketListens(socket)) return 0;
    if (!alive(holder.pid)) {
      ::unlink(layout->pidFile().c_str());
      return failWith("the sandbox ended while the root service started" + logHint);
    }
    const auto line = status.next(50);
    if (line && line->starts_with("launchd-ended ")) {
      stopRunning(*layout);
      return failWith("the root service ended with status " + line->substr(14) +
                      " before opening its socket" + logHint);
    }
    if (line == "eof") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stopRunning(*layout);
  return failWith("the root service did not open " + std::string(socketPath) + " within " +
                  std::to_string(command.timeoutSeconds) + " seconds" + logHint);
}

int runInSandbox(const RunCommand& command) {
  const Access access = availableAccess();
  if (!access.usable) return failWith(access.problem);
  std::string error;
  const auto layout = existingSandbox(command.dir, error);
  if (!layout) return failWith(error);
  const auto holder = runningHolder(*layout);
  if (!holder) return failWith(command.dir + " is not running (macsim start " + command.dir + ")");
  const std::string proc = "/proc/" + std::to_string(*holder);
  // A sandbox started in a user namespace owns its mount and PID namespaces through it.
  foundation::UniqueFd user{::open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat ownUser {}, holderUser {};
  const bool joinUser = user.get() >= 0 && ::fstat(user.get(), &holderUser) == 0 &&
                        ::stat("/proc/self/ns/user", &ownUser) == 0 &&
                        (ownUser.st_dev != holderUser.st_dev || ownUser.st_ino != holderUser.st_ino);
  foundation::UniqueFd mnt{::open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC)};
  foundation::UniqueFd pidns{::open((proc + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC)};
  foundation::UniqueFd root{::open((proc + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (mnt.get() < 0 || pidns.get() < 0 || root.get() < 0)
    return failWith(foundation::errnoMessage("cannot open the sandbox's namespaces"));
  // The descriptors pin what they name; make sure the pid still was the holder then.
  if (runningHolder(*layout) != holder) return failWith(command.dir + " stopped");
  if (joinUser && ::setns(user.get(), CLONE_NEWUSER) != 0) return failWith(foundation::errnoMessage("setns user"));
  if (::setns(mnt.get(), CLONE_NEWNS) != 0) return failWith(foundation::errnoMessage("setns mount"));
  // From here on, leave with _exit (see the end).
  if (::setns(pidns.get(), CLONE_NEWPID) != 0) leave(foundation::errnoMessage("setns pid"));
  if (::fchdir(root.get()) != 0 || ::chroot(".") != 0 || ::chdir("/") != 0)
    leave(foundation::errnoMessage("chroot"));
  user.reset();
  mnt.reset();
  pidns.reset();
  root.reset();
  // The accounts as the sandbox sees them, read from inside.
  const auto identity = identityFor(command.user, error);
  if (!identity) leave(error);

  std::optional<std::string> runtimeDir;
  if (identity->uid != 0) {
    runtimeDir = "/private/var/run/user/" + std::to_string(identity->uid);
    if (auto failure = ensureRuntimeDirectory(*runtimeDir, *identity)) leave(*failure);
  }
  const std::vector<std::string> env = environmentFor(*identity, command, runtimeDir);

  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) leave(foundation::errnoMessage("cannot enter the sandbox"));
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::setgroups(identity->groups.size(), identity->groups.data()) != 0 ||
        ::setgid(identity->gid) != 0 || ::setuid(identity->uid) != 0) {
      report(foundation::errnoMessage("cannot become " + identity->name));
      _exit(1);
    }
    if (command.cwd) {
      if (::chdir(command.cwd->c_str()) != 0) {
        report(foundation::errnoMessage("cannot change to " + *command.cwd));
        _exit(1);
      }
    } else if (::chdir(identity->home.c_str()) != 0) {
      ::chdir("/");
    }
    execProgram(command.argv, env);
  }
  runChild = child;
  struct sigaction forward {};
  forward.sa_handler = forwardSignal;
  sigemptyset(&forward.sa_mask);
  for (int s : {SIGTERM, SIGHUP}) ::sigaction(s, &forward, nullptr);
  // The terminal's interrupt reaches the child by itself.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) leave(foundation::errnoMessage("wait"));
  }
  // Leave at once: this process now lives in the sandbox's PID namespace for its children, where
  // exit-time work that starts threads (a leak checker's, for one) cannot run.
  std::fflush(nullptr);
  const int code = foundation::decodeWaitStatus(status);
  _exit(code < 0 ? 1 : code);
}

int stopSandbox(const StopCommand& command) {
  const Access access = availableAccess();
  if (!access.usable) return failWith(access.problem);
  std::string error;
  const auto layout = existingSandbox(command.dir, error);
  if (!layout) return failWith(error);
  if (auto failure = stopRunning(*layout)) return failWith("cannot stop: " + *failure);
  return 0;
}

int destroySandbox(const DestroyCommand& command) {
  const Access access = availableAccess();
  if (!access.usable) return failWith(access.problem);
  std::string error;
  const auto layout = existingSandbox(command.dir, error, false);
  if (!layout) return failWith(error);
  if (auto failure = stopRunning(*layout)) return failWith("cannot stop: " + *failure);
  const auto mountinfo = foundation::readFileFollowing("/proc/self/mountinfo", 16 << 20);
  if (!mountinfo) return failWith("cannot read /proc/self/mountinfo");
  const auto mounted = mountPointsUnder(*mountinfo, layout->dir);
  if (!mounted.empty())
    return failWith("not removing " + layout->dir + ": still mounted at " + mounted.front());
  auto remove = [&]() -> int {
    if (auto failure = removeTree(layout->dir)) return failWith("cannot remove: " + *failure);
    return 0;
  };
  // The files of the sandbox's users are theirs to remove only inside.
  if (access.mapping) return inUserNamespace(*access.mapping, remove);
  return remove();
}

}  // namespace macsim
