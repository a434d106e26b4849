#include "macsim/sandbox/launchd/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/process.h"
#include "foundation/text.h"
#include "foundation/unique_fd.h"

namespace macsim::launchd {

namespace {

constexpr std::size_t maxCaptured = 1u << 20;

std::int64_t monotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

foundation::ProcessResult runTool(const std::string& program, const std::vector<std::string>& arguments,
                                  int timeoutMs) {
  foundation::ProcessResult result;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    result.error = foundation::spawnFailed;
    return result;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    result.error = foundation::spawnFailed;
    return result;
  }
  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  auto argv = foundation::execPointers(argvText);
  const std::string path = std::string("PATH=") + foundation::systemPath;
  char* envp[] = {const_cast<char*>(path.c_str()), nullptr};

  const pid_t pid = ::fork();
  if (pid == 0) {
    foundation::resetSignalsForExec();
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close_range(3, ~0U, 0);
    ::execve(program.c_str(), argv.data(), envp);
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  foundation::UniqueFd outFd{out[0]}, errFd{err[0]};
  if (pid < 0) {
    result.error = foundation::spawnFailed;
    return result;
  }
  std::string output, error;
  const std::int64_t deadline = monotonicMs() + timeoutMs;
  bool killed = false;
  while (outFd.valid() || errFd.valid()) {
    pollfd fds[2];
    nfds_t count = 0;
    if (outFd.valid()) fds[count++] = {outFd.get(), POLLIN, 0};
    if (errFd.valid()) fds[count++] = {errFd.get(), POLLIN, 0};
    const std::int64_t left = deadline - monotonicMs();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    const int ready = ::poll(fds, count, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const bool isOut = outFd.valid() && fds[i].fd == outFd.get();
      std::string& into = isOut ? output : error;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        into.append(buffer, std::min(static_cast<std::size_t>(n), maxCaptured - std::min(maxCaptured, into.size())));
      } else if (n == 0 || errno != EINTR) {
        (isOut ? outFd : errFd).reset();
      }
    }
  }
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  result.status = killed ? 128 + SIGKILL : foundation::decodeWaitStatus(raw);
  result.output = foundation::repairUTF8(output);
  result.error = foundation::repairUTF8(error);
  return result;
}

}  // namespace macsim::launchd
