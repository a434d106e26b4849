#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "foundation/errors.h"
#include "foundation/file_io.h"
#include "foundation/process.h"
#include "foundation/unique_fd.h"

namespace foundation {

namespace {

// Writes `value`'s bytes to the report pipe.
template <typename T>
void report(int fd, const T& value) {
  writeAll(fd, std::string_view(reinterpret_cast<const char*>(&value), sizeof value));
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

// What the program's process reports before exec fails: which step, and errno.
struct ChildFailure {
  int step;
  int error;
};
enum Step { OpenInput = 1, OpenOutput, OpenError, Exec };

struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* input;
  const char* output;  // null: inherited
  const char* error;   // null: inherited
  const char* workingDirectory;  // null: inherited
  int gateFd;          // -1: none; else wait for its end of file
  int gateMs;
};

// Runs in the program's process after fork: only async-signal-safe calls from here on.
[[noreturn]] void becomeProgram(int reportFd, const ChildPlan& plan) {
  report(reportFd, ::getpid());
  resetSignalsForExec();
  const auto redirect = [&](const char* path, int flags, int target, int step) {
    if (path == nullptr) return;
    const int fd = ::open(path, flags | O_CLOEXEC, 0644);
    if (fd < 0 || ::dup2(fd, target) < 0) {
      report(reportFd, ChildFailure{step, errno});
      ::_exit(127);
    }
    ::close(fd);
  };
  redirect(plan.input, O_RDONLY, 0, OpenInput);
  redirect(plan.output, O_WRONLY | O_CREAT | O_APPEND, 1, OpenOutput);
  redirect(plan.error, O_WRONLY | O_CREAT | O_APPEND, 2, OpenError);
  if (plan.workingDirectory != nullptr) (void)!::chdir(plan.workingDirectory);
  if (plan.gateFd >= 0) {
    // The starter goes on at once; the gate's end of file is the starter's end.
    ::close(reportFd);
    struct pollfd wait = {plan.gateFd, POLLIN, 0};
    while (::poll(&wait, 1, plan.gateMs) < 0 && errno == EINTR) {
    }
    ::close(plan.gateFd);
    ::execve(plan.program, plan.argv, plan.envp);
    ::_exit(127);
  }
  ::execve(plan.program, plan.argv, plan.envp);
  report(reportFd, ChildFailure{Exec, errno});
  ::_exit(127);
}

}  // namespace

Result<pid_t> startDetached(const DetachedStart& start) {
  if (start.program.empty() || start.program.front() != '/')
    return fail("the program must be an absolute path: " + start.program);
  std::vector<std::string> argvStrings{start.program};
  argvStrings.insert(argvStrings.end(), start.arguments.begin(), start.arguments.end());
  auto argv = execPointers(argvStrings);
  auto envp = execPointers(start.environment);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errnoMessage("pipe"));
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  UniqueFd gateRead, gateWrite;
  if (start.afterStarterEndsSeconds > 0) {
    // Close-on-exec keeps the write end from other programs: only this process holds it.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errnoMessage("pipe"));
    gateRead = UniqueFd(fds[0]);
    gateWrite = UniqueFd(fds[1]);
  }
  const ChildPlan plan{start.program.c_str(),
                       argv.data(),
                       envp.data(),
                       start.standardInput.c_str(),
                       start.standardOutput ? start.standardOutput->c_str() : nullptr,
                       start.standardError ? start.standardError->c_str() : nullptr,
                       start.workingDirectory ? start.workingDirectory->c_str() : nullptr,
                       gateRead.get(),
                       start.afterStarterEndsSeconds * 1000};

  const pid_t middle = ::fork();
  if (middle < 0) return fail(errnoMessage("fork"));
  if (middle == 0) {
    // The middle process: a new session, then the program's process, then gone.
    ::close(readEnd.get());
    if (gateWrite.valid()) ::close(gateWrite.get());
    ::setsid();
    const pid_t program = ::fork();
    if (program == 0) becomeProgram(writeEnd.get(), plan);
    ::_exit(program < 0 ? 1 : 0);
  }
  writeEnd.reset();
  gateRead.reset();
  int raw = 0;
  while (::waitpid(middle, &raw, 0) < 0 && errno == EINTR) {
  }

  pid_t pid = -1;
  if (readFully(readEnd.get(), &pid, sizeof pid) != sizeof pid)
    return fail("cannot start " + start.program + ": fork failed");
  ChildFailure failure{};
  const std::size_t got = readFully(readEnd.get(), &failure, sizeof failure);
  if (got == 0) {
    // Kept open for the rest of this process's life: its end lets the program go on.
    if (gateWrite.valid()) (void)gateWrite.release();
    return pid;
  }
  if (got != sizeof failure) return fail("cannot start " + start.program);
  switch (failure.step) {
    case OpenInput:
      return fail(errnoMessage("cannot open " + start.standardInput, failure.error));
    case OpenOutput:
      return fail(errnoMessage("cannot open " + start.standardOutput.value_or(""), failure.error));
    case OpenError:
      return fail(errnoMessage("cannot open " + start.standardError.value_or(""), failure.error));
    default:
      return fail(errnoMessage("cannot run " + start.program, failure.error));
  }
}

}  // namespace foundation
