#include "supervisor/startup.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "foundation/process.h"
#include "payload-contract/payload_contract.h"
#include "supervisor/hold.h"
#include "supervisor/installation.h"
#include "supervisor/log_runner.h"

namespace supervisor {

namespace {

constexpr std::string_view rootMessage = "Vesprin Server Supervisor runs as root from launchd.\n";

// Through links: a dangling link is no script.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Ignored, a write to a closed standard output fails with EPIPE and is lost instead of ending
// the process; the service daemon is given the default back.
void setBrokenPipeAction(void (*action)(int)) {
  struct sigaction setting {};
  setting.sa_handler = action;
  sigemptyset(&setting.sa_mask);
  ::sigaction(SIGPIPE, &setting, nullptr);
}

bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool daemonPresent(const Paths& paths) {
  return executableFile(paths.node) && exists(paths.daemonScript);
}

std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) != nullptr) return buffer;
  return path;
}

// The log file becomes descriptors 1 and 2; a link planted at its path is not followed.
void openLog(const Paths& paths) {
  const int fd = ::open(paths.logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  // With 1 or 2 closed at start the open may have returned one of them: keep it then.
  if (fd != STDOUT_FILENO && fd != STDERR_FILENO) ::close(fd);
}

int launch(const Context& context, const std::string& bundle, mode_t jobUmask) {
  const Paths& paths = context.paths;
  if (exists(paths.autoQualify)) {
    const auto check = run(paths.node, {paths.autoQualify, "run"});
    writeOutput(check.output);
  }
  auto arguments = serviceArguments(paths);
  auto environment = serviceEnvironment(bundle);
  auto argv = foundation::execPointers(arguments);
  auto envp = foundation::execPointers(environment);
  ::umask(jobUmask);
  setBrokenPipeAction(SIG_DFL);
  ::execve(paths.node.c_str(), argv.data(), envp.data());
  const int error = errno;
  setBrokenPipeAction(SIG_IGN);
  log("exec_failed", {{"errno", std::to_string(error)}});
  context.sleep(10);
  return 1;
}

int giveUp(const Context& context) {
  context.sleep(60);
  return 1;
}

}  // namespace

Decision decide(const std::optional<std::string>& bundleKey,
                const std::optional<std::string>& installedKey, bool ready) {
  if (!bundleKey) return Decision::Unreadable;
  if (installedKey && *installedKey == *bundleKey && ready) return Decision::Launch;
  return Decision::Install;
}

std::string bundleOf(const std::string& executable) {
  return std::filesystem::path(executable).parent_path().parent_path().parent_path().string();
}

std::vector<std::string> serviceArguments(const Paths& paths) {
  return {paths.node, paths.daemonScript, "daemon", paths.configFile};
}

std::vector<std::string> serviceEnvironment(const std::string& bundle) {
  return {std::string("PATH=") + systemPath, "VESPRIN_SERVER_APP=" + bundle};
}

int runSupervisor(const Context& context) {
  const Paths& paths = context.paths;
  setBrokenPipeAction(SIG_IGN);
  if (context.realUid != 0) {
    (void)!::write(STDERR_FILENO, rootMessage.data(), rootMessage.size());
    return 1;
  }
  const mode_t jobUmask = ::umask(022);
  ensureDirectory(paths.logDirectory, 0755);
  ensureDirectory(paths.appDirectory, 0755);
  openLog(paths);

  waitForHold(context);

  const std::string bundle = bundleOf(resolved(context.ownExecutable()));
  const auto bundleKey = buildKey(readJSON(payload::bundleReleaseFile(bundle), false));
  const auto installedKey = buildKey(readJSON(paths.installedFile, true));
  const bool ready = daemonPresent(paths);

  switch (decide(bundleKey, installedKey, ready)) {
    case Decision::Unreadable:
      log("bundle_unreadable", {{"path", bundle}});
      return ready ? launch(context, bundle, jobUmask) : giveUp(context);
    case Decision::Launch:
      return launch(context, bundle, jobUmask);
    case Decision::Install:
      break;
  }
  log("installing", {{"build", *bundleKey}, {"from", bundle}});
  if (install(context, bundle, *bundleKey)) return launch(context, bundle, jobUmask);
  if (daemonPresent(paths)) {
    log("running_previous_build", {{"build", installedKey.value_or("unknown")}});
    return launch(context, bundle, jobUmask);
  }
  return giveUp(context);
}

}  // namespace supervisor
