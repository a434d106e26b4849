#include "menubar-app/platform/linux/script_execution_linux.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

#include "foundation/process.h"
#include "foundation/text.h"
#include "foundation/unique_fd.h"
#include "macsim/client/client.h"
#include "macsim/tools/authorization/runner.h"

extern char** environ;

namespace platform {

namespace {

// A script object is made from a string: text that is no valid UTF-8, or holds a NUL, is none.
bool scriptable(const std::string& script) {
  return script.find('\0') == std::string::npos && foundation::repairUTF8(script) == script;
}

}  // namespace

LinuxScriptExecution::LinuxScriptExecution(std::string osascriptPath, std::string socket)
    : osascriptPath_(std::move(osascriptPath)), socket_(std::move(socket)) {}

ScriptRun LinuxScriptExecution::runInProcess(const std::string& script) {
  if (!scriptable(script)) return ScriptRun{ScriptRun::Kind::notPrepared, std::nullopt, std::nullopt};
  const auto error = macsim::authorization::runScript(
      script, socket_.empty() ? macsim::client::socketPath() : socket_, macsim::authorization::displayFromEnvironment());
  if (!error) return ScriptRun{};
  return ScriptRun{ScriptRun::Kind::failed, error->number, error->message};
}

OsascriptRun LinuxScriptExecution::runOsascript(const std::string& script) {
  OsascriptRun run;
  // An argument cannot carry a NUL: the child would run a shortened script.
  if (script.find('\0') != std::string::npos) return run;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  foundation::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string e = "-e";
  std::vector<char*> argv{osascriptPath_.data(), e.data(), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, osascriptPath_.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  writeEnd.reset();
  if (spawned != 0) return run;
  run.launched = true;

  // To the end first: a child that writes more than a pipe holds must never wait on us.
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  run.exitStatus = foundation::decodeWaitStatus(raw);
  run.errorOutput = foundation::repairUTF8(bytes);
  return run;
}

}  // namespace platform
