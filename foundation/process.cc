#include "foundation/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "foundation/text.h"

namespace foundation {

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  void closeBoth() {
    closeRead();
    closeWrite();
  }
};

std::int64_t monotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reads every pipe until all reach end of file, feeding `input` meanwhile, so neither child
// stream can fill up and block the child. Past `deadline` (when not -1) it stops and returns
// false. Each sink keeps at most `maxKept` bytes (0: all); the rest is read and dropped.
bool pump(std::vector<std::pair<int, std::string*>> sources, int inputFd, const std::string* input,
          std::int64_t deadline, std::size_t maxKept) {
  std::size_t written = 0;
  char buffer[65536];
  bool inTime = true;
  while (true) {
    std::vector<pollfd> fds;
    for (auto& [fd, sink] : sources)
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    if (inputFd >= 0) fds.push_back({inputFd, POLLOUT, 0});
    if (fds.empty()) break;
    int waitMs = -1;
    if (deadline >= 0) {
      const std::int64_t left = deadline - monotonicMs();
      if (left <= 0) {
        inTime = false;
        break;
      }
      waitMs = static_cast<int>(left);
    }
    const int ready = ::poll(fds.data(), fds.size(), waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == inputFd) {
        const ssize_t n = ::write(inputFd, input->data() + written, input->size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input->size()) {
          ::close(inputFd);
          inputFd = -1;
        }
        continue;
      }
      for (auto& [fd, sink] : sources) {
        if (fd != p.fd) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
          const std::size_t room = maxKept == 0 ? static_cast<std::size_t>(n)
                                                : maxKept - std::min(maxKept, sink->size());
          sink->append(buffer, std::min(room, static_cast<std::size_t>(n)));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          ::close(fd);
          fd = -1;
        }
      }
    }
  }
  for (auto& [fd, sink] : sources)
    if (fd >= 0) ::close(fd);
  if (inputFd >= 0) ::close(inputFd);
  return inTime;
}

}  // namespace

std::vector<char*> execPointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const auto& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

void resetSignalsForExec() {
  // Handlers first: a signal that was pending must not reach the parent's handler once unblocked.
  for (int signal = 1; signal < NSIG; ++signal) ::signal(signal, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

int decodeWaitStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

const std::vector<std::string>& daemonEnvironment() {
  static const std::vector<std::string> environment{std::string("PATH=") + systemPath, "LC_ALL=C"};
  return environment;
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment, OutputCapture capture,
                         const std::string* input, const ProcessLimits& limits) {
  ProcessResult result;
  const auto failed = [&] {
    result.status = -1;
    (capture == OutputCapture::Combined ? result.output : result.error) = spawnFailed;
    return result;
  };

  Pipe out, err, in;
  if (!out.open()) return failed();
  if (capture == OutputCapture::Separate && !err.open()) {
    out.closeBoth();
    return failed();
  }
  if (input && !in.open()) {
    out.closeBoth();
    err.closeBoth();
    return failed();
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, capture == OutputCapture::Separate ? err.write : out.write, 2);
  if (limits.onlyStandardDescriptors) posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The child starts with default signal handling and an empty mask, whatever ours are.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argvStrings;
  argvStrings.reserve(arguments.size() + 1);
  argvStrings.push_back(program);
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  auto argv = execPointers(argvStrings);
  auto envp = execPointers(environment);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  out.closeWrite();
  err.closeWrite();
  in.closeRead();
  if (spawned != 0) {
    out.closeRead();
    err.closeRead();
    in.closeWrite();
    return failed();
  }

  // A child that exits without reading its input must not kill us with SIGPIPE.
  struct sigaction ignore {}, previous {};
  if (input) {
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    ::fcntl(in.write, F_SETFL, O_NONBLOCK);
  }
  std::string rawOut, rawErr;
  std::vector<std::pair<int, std::string*>> sources{{out.read, &rawOut}};
  if (err.read >= 0) sources.push_back({err.read, &rawErr});
  const std::int64_t deadline = limits.timeoutMs > 0 ? monotonicMs() + limits.timeoutMs : -1;
  const bool inTime = pump(std::move(sources), input ? in.write : -1, input, deadline, limits.maxCaptured);
  if (input) ::sigaction(SIGPIPE, &previous, nullptr);
  if (!inTime) ::kill(pid, SIGKILL);

  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) {
      raw = -1;
      break;
    }
  }
  result.status = raw == -1 ? -1 : decodeWaitStatus(raw);
  result.output = repairUTF8(rawOut);
  result.error = repairUTF8(rawErr);
  return result;
}

}  // namespace foundation
