#include "foundation/errors.h"
#include "macsim/sandbox/launchd/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace macsim::launchd {

namespace {

constexpr int protectedCapabilities[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

void writeError(const char* what, const std::string& path) {
  const std::string line = "launchd: " + foundation::errnoMessage(std::string(what) + " " + path) + "\n";
  [[maybe_unused]] auto ignored = ::write(2, line.data(), line.size());
}

int openOutput(const std::optional<std::string>& path) {
  if (path) {
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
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

}  // namespace

bool dropProtectedCapabilities() {
  bool ok = true;
  for (int capability : protectedCapabilities)
    if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) ok = false;
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) ok = false;

  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int capability : protectedCapabilities) {
    const auto bit = static_cast<__u32>(1u) << (capability % 32);
    auto& word = data[capability / 32];
    word.effective &= ~bit;
    word.permitted &= ~bit;
    word.inheritable &= ~bit;
  }
  if (::syscall(SYS_capset, &header, data) != 0) ok = false;
  return ok;
}

pid_t spawnProcess(const SpawnSpec& spec) {
  // Everything the child needs is prepared here: after fork only plain system calls run.
  std::vector<char*> argv;
  for (const auto& argument : spec.argv) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> environment;
  for (const auto& entry : spec.environment) environment.push_back(const_cast<char*>(entry.c_str()));
  environment.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid != 0) return pid;

  sigset_t none;
  sigemptyset(&none);
  for (int signal = 1; signal < NSIG; ++signal) ::signal(signal, SIG_DFL);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setsid();
  ::umask(spec.umask);

  // A user's job becomes its user before it opens anything, so its plist cannot name files
  // that only root may write.
  if (spec.uid) {
    if (spec.dropProtectedCapabilities && !dropProtectedCapabilities()) _exit(126);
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
  place(in, 0);
  place(out, 1);
  place(err, 2);
  ::close_range(3, ~0U, 0);

  if (::chdir(spec.workingDirectory.c_str()) != 0) {
    writeError("cannot change to", spec.workingDirectory);
    if (::chdir("/") != 0) _exit(126);
  }
  // A root job opens its files with all its capabilities, as launchd does, and loses them after.
  if (!spec.uid && spec.dropProtectedCapabilities && !dropProtectedCapabilities()) {
    writeError("cannot drop capabilities for", spec.path);
    _exit(126);
  }
  ::execve(spec.path.c_str(), argv.data(), environment.data());
  writeError("cannot run", spec.path);
  _exit(127);
}

}  // namespace macsim::launchd
