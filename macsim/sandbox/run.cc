// macsim run: a program inside the running sandbox, as one of its users, in a session of its
// own, with nothing of the caller but standard input, output and error (and the caller's
// terminal never: a pty of the sandbox stands in for it).
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "foundation/errors.h"
#include "foundation/process.h"
#include "foundation/text.h"
#include "macsim/sandbox/common.h"
#include "macsim/sandbox/holder.h"
#include "macsim/sandbox/sandbox.h"
#include "macsim/sandbox/terminal.h"

namespace macsim {

namespace {

constexpr const char* sandboxPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin";

std::vector<std::string> environmentFor(const Identity& identity, const RunCommand& command,
                                        const std::optional<std::string>& runtimeDir, const std::string& tmpdir) {
  std::vector<std::string> env = {"HOME=" + identity.home,   "USER=" + identity.name,
                                  "LOGNAME=" + identity.name, "SHELL=" + identity.shell,
                                  sandboxPath,                "TMPDIR=" + tmpdir};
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
  auto args = foundation::execPointers(argv);
  auto envp = foundation::execPointers(env);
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

// The forked program: its own session (on the pty when there is one), the user's ids, nothing
// open but 0, 1 and 2.
[[noreturn]] void becomeProgram(const RunCommand& command, const Identity& identity,
                                const std::vector<std::string>& env, const Pty* pty,
                                const StandardTerminals& terminals) {
  unblockSupervisedSignals();
  auto die = [](const std::string& message) {
    report(message);
    _exit(1);
  };
  if (pty) {
    // The program's terminal is the user's, as a login's is.
    if (::fchown(pty->slave.get(), identity.uid, identity.gid) != 0 || ::fchmod(pty->slave.get(), 0620) != 0)
      die(foundation::errnoMessage("cannot hand the terminal to " + identity.name));
    if (auto attached = attachToPty(pty->slave.get(), terminals); !attached) die(attached.error());
  } else if (::setsid() < 0) {
    die(foundation::errnoMessage("setsid"));
  }
  if (::setgroups(identity.groups.size(), identity.groups.data()) != 0 || ::setgid(identity.gid) != 0 ||
      ::setuid(identity.uid) != 0)
    die(foundation::errnoMessage("cannot become " + identity.name));
  // After the change of ids, which would clear it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (command.cwd) {
    if (::chdir(command.cwd->c_str()) != 0) die(foundation::errnoMessage("cannot change to " + *command.cwd));
  } else if (::chdir(identity.home.c_str()) != 0 && ::chdir("/") != 0) {
    die(foundation::errnoMessage("cannot change to /"));
  }
  // Whatever the caller left open (a directory of the host, say) stays outside; so does its
  // umask: a program of the Mac gets the one every process there starts with.
  ::close_range(3, ~0U, 0);
  ::umask(022);
  execProgram(command.argv, env);
}

}  // namespace

int runInSandbox(const RunCommand& command) {
  const auto access = availableAccess();
  if (!access) return failWith(access.error());
  const auto sandbox = openSandbox(command.dir);
  if (!sandbox) return failWith(sandbox.error());
  const auto holder = findHolder(*sandbox);
  if (!holder) return failWith(command.dir + " is not running (macsim start " + command.dir + ")");
  const StandardTerminals terminals = standardTerminals();
  const std::string proc = "/proc/" + std::to_string(*holder);
  // The sandbox's user namespace owns its mount and PID namespaces. One without a namespace of
  // its own (started by an older macsim) would make root inside the caller's root: not entered.
  foundation::UniqueFd user{::open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat ownUser {}, holderUser {};
  if (!user.valid() || ::fstat(user.get(), &holderUser) != 0 || ::stat("/proc/self/ns/user", &ownUser) != 0)
    return failWith(foundation::errnoMessage("cannot open the sandbox's namespaces"));
  if (ownUser.st_dev == holderUser.st_dev && ownUser.st_ino == holderUser.st_ino)
    return failWith(command.dir + " runs without a user namespace of its own: macsim stop " + command.dir +
                    ", then start it again");
  foundation::UniqueFd mnt{::open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC)};
  foundation::UniqueFd pidns{::open((proc + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC)};
  foundation::UniqueFd root{::open((proc + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (!mnt.valid() || !pidns.valid() || !root.valid())
    return failWith(foundation::errnoMessage("cannot open the sandbox's namespaces"));
  // The descriptors pin what they name; make sure the pid still was the holder then.
  if (findHolder(*sandbox) != holder) return failWith(command.dir + " stopped");
  // It holds the caller's descriptors: root inside may not take them (ptrace, /proc/PID/fd).
  ::prctl(PR_SET_DUMPABLE, 0);
  if (::setns(user.get(), CLONE_NEWUSER) != 0) return failWith(foundation::errnoMessage("setns user"));
  // Root of the sandbox's namespace, not the caller's ids there (which it may not map): what it
  // makes inside is the sandbox's root's.
  if (::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0 || ::setgroups(0, nullptr) != 0)
    return failWith(foundation::errnoMessage("become the sandbox's root"));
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
  const auto identity = identityFor(command.user);
  if (!identity) leave(identity.error());

  std::optional<std::string> runtimeDir;
  if (identity->uid != 0) {
    runtimeDir = "/private/var/run/user/" + std::to_string(identity->uid);
    if (auto made = ensureRuntimeDirectory(*runtimeDir, identity->uid, identity->gid); !made)
      leave(made.error());
  }
  const TemporaryFolder temporary = temporaryFolderOf(identity->uid);
  if (auto made = ensureTemporaryFolder(temporary, identity->uid, identity->gid); !made) leave(made.error());
  const std::vector<std::string> env = environmentFor(*identity, command, runtimeDir, temporary.tmpdir);
  std::optional<Pty> pty;
  if (terminals.any()) {
    const int terminal = terminals.in ? 0 : terminals.out ? 1 : 2;
    auto opened = openPty(terminal, terminals.interactive());
    if (!opened) leave("cannot give the program a terminal: " + opened.error());
    pty = std::move(*opened);
  }

  std::fflush(nullptr);
  blockSupervisedSignals();
  const pid_t child = ::fork();
  if (child < 0) leave(foundation::errnoMessage("cannot enter the sandbox"));
  if (child == 0) becomeProgram(command, *identity, env, pty ? &*pty : nullptr, terminals);
  foundation::UniqueFd master;
  if (pty) {
    master = std::move(pty->master);
    pty.reset();
  }
  const int status = superviseChild(child, master, terminals);
  // Leave at once: this process now lives in the sandbox's PID namespace for its children, where
  // exit-time work that starts threads (a leak checker's, for one) cannot run.
  std::fflush(nullptr);
  const int code = foundation::decodeWaitStatus(status);
  _exit(code < 0 ? 1 : code);
}

}  // namespace macsim
