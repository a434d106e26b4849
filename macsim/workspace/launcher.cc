#include "macsim/workspace/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "foundation/errors.h"
#include "foundation/file_io.h"
#include "foundation/process.h"
#include "foundation/unique_fd.h"

namespace macsim::workspace {

namespace {

// Writes `value`'s bytes to the report pipe.
template <typename T>
void report(int fd, const T& value) {
  foundation::writeAll(fd, std::string_view(reinterpret_cast<const char*>(&value), sizeof value));
}

std::size_t readFully(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, bytes + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// What the grandchild reports before exec fails: which step, and errno.
struct ChildFailure {
  int step;
  int error;
};
enum Step { OpenInput = 1, OpenOutput, OpenError, Exec };

// Runs in the grandchild after fork: only async-signal-safe calls from here on.
[[noreturn]] void becomeProgram(int reportFd, const char* program, char* const* argv, char* const* envp,
                                const char* input, const char* output, const char* error) {
  report(reportFd, ::getpid());
  foundation::resetSignalsForExec();
  const auto redirect = [&](const char* path, int flags, int target, int step) {
    const int fd = ::open(path, flags | O_CLOEXEC, 0644);
    if (fd < 0 || ::dup2(fd, target) < 0) {
      report(reportFd, ChildFailure{step, errno});
      ::_exit(127);
    }
    ::close(fd);
  };
  redirect(input, O_RDONLY, 0, OpenInput);
  redirect(output, O_WRONLY | O_CREAT | O_APPEND, 1, OpenOutput);
  redirect(error, O_WRONLY | O_CREAT | O_APPEND, 2, OpenError);
  (void)!::chdir("/");
  ::execve(program, argv, envp);
  report(reportFd, ChildFailure{Exec, errno});
  ::_exit(127);
}

}  // namespace

foundation::Result<pid_t> SystemLauncher::launch(const LaunchRequest& request) {
  using foundation::fail;
  if (request.program.empty() || request.program.front() != '/')
    return fail("the program must be an absolute path: " + request.program);
  std::vector<std::string> argvStrings{request.program};
  argvStrings.insert(argvStrings.end(), request.arguments.begin(), request.arguments.end());
  auto argv = foundation::execPointers(argvStrings);
  auto envp = foundation::execPointers(request.environment);
  const std::string input = request.standardInput.value_or("/dev/null");
  const std::string output = request.standardOutput.value_or("/dev/null");
  const std::string error = request.standardError.value_or("/dev/null");

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(foundation::errnoMessage("pipe"));
  foundation::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  const pid_t middle = ::fork();
  if (middle < 0) return fail(foundation::errnoMessage("fork"));
  if (middle == 0) {
    // The middle process: a new session, then the program's process, then gone, so the program
    // is adopted by the first process of the (simulated) system.
    readEnd.release();
    ::setsid();
    const pid_t program = ::fork();
    if (program == 0)
      becomeProgram(writeEnd.get(), request.program.c_str(), argv.data(), envp.data(), input.c_str(),
                    output.c_str(), error.c_str());
    ::_exit(program < 0 ? 1 : 0);
  }
  writeEnd.reset();
  int raw = 0;
  while (::waitpid(middle, &raw, 0) < 0 && errno == EINTR) {
  }

  pid_t pid = -1;
  if (readFully(readEnd.get(), &pid, sizeof pid) != sizeof pid)
    return fail("cannot start " + request.program + ": fork failed");
  ChildFailure failure{};
  const std::size_t got = readFully(readEnd.get(), &failure, sizeof failure);
  if (got == 0) return pid;  // the report pipe closed on exec: the program runs
  if (got != sizeof failure) return fail("cannot start " + request.program);
  switch (failure.step) {
    case OpenInput:
      return fail(foundation::errnoMessage("cannot open " + input, failure.error));
    case OpenOutput:
      return fail(foundation::errnoMessage("cannot open " + output, failure.error));
    case OpenError:
      return fail(foundation::errnoMessage("cannot open " + error, failure.error));
    default:
      return fail(foundation::errnoMessage("cannot run " + request.program, failure.error));
  }
}

bool SystemLauncher::running(pid_t pid) { return processRuns(pid); }

bool processRuns(pid_t pid) {
  if (pid <= 0) return false;
  const auto stat = foundation::readFileFollowing("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return false;
  // "PID (COMM) STATE …": the state follows the last ")".
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  const char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace macsim::workspace
