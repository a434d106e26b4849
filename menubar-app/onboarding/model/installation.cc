#include "menubar-app/onboarding/model/installation.h"

#include <sys/stat.h>

#include <algorithm>
#include <semaphore>
#include <thread>

#include "menubar-app/pairing/model/privileged.h"

namespace Installation {

namespace {

using Pairing::singleQuoted;

std::string join(const std::vector<std::string>& commands) {
  std::string line;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (i > 0) line += " && ";
    line += commands[i];
  }
  return line;
}

}  // namespace

std::optional<Plan> plan(const Inputs& inputs, const core::AppPaths& paths) {
  const std::string& installed = paths.installedAppPath;
  if (!inputs.legacy && inputs.runningPath == installed && inputs.owned) return std::nullopt;

  const std::string uid = std::to_string(inputs.userId);
  std::vector<std::string> commands;
  if (inputs.legacy) {
    commands.push_back("launchctl bootout system/com.vesprin.server.supervisor 2>/dev/null || true");
    commands.push_back(
        "for i in $(seq 1 90); do launchctl print system/com.vesprin.server.supervisor >/dev/null 2>&1 || break; "
        "sleep 1; done");
    commands.push_back("rm -f " + singleQuoted(paths.legacySupervisorPlist) +
                       " /Library/LaunchAgents/com.vesprin.server.menu.plist");
    commands.push_back("launchctl bootout gui/" + uid + "/com.vesprin.server.menu 2>/dev/null || true");
  }
  if (inputs.runningPath != installed) {
    const std::string staging = installed + ".next";
    commands.push_back("rm -rf " + singleQuoted(staging));
    commands.push_back("ditto " + singleQuoted(inputs.bundlePath) + " " + singleQuoted(staging));
    commands.push_back("rm -rf " + singleQuoted(installed));
    commands.push_back("mv " + singleQuoted(staging) + " " + singleQuoted(installed));
  }
  commands.push_back("chown -R " + uid + ":staff " + singleQuoted(installed));

  Plan result;
  result.commandLine = join(commands);
  result.prompt = inputs.legacy ? "Vesprin Server needs your password to replace the previous installation."
                                : "Vesprin Server needs your password to install itself in Applications.";
  return result;
}

Inputs readInputs(const Context& context) {
  Inputs inputs;
  struct stat st;
  // A file-existence test follows links.
  inputs.legacy = ::stat(context.paths.legacySupervisorPlist.c_str(), &st) == 0;
  // The attributes of the item itself, as the file manager reads them (a link is not followed).
  inputs.owned = ::lstat(context.paths.installedAppPath.c_str(), &st) == 0 && st.st_uid == context.process.userId;
  inputs.runningPath = core::standardizedPath(context.process.bundlePath);
  inputs.bundlePath = context.process.bundlePath;
  inputs.userId = context.process.userId;
  return inputs;
}

bool prepare(Context& context) {
  const auto todo = plan(readInputs(context), context.paths);
  if (!todo) return true;
  const auto outcome = Pairing::runPrivilegedShell(*context.ports.scripts, todo->commandLine, todo->prompt);
  if (!outcome) return true;
  if (outcome->empty()) return false;
  context.ports.alerts->runModal(platform::Alert{installFailedMessage, *outcome, {}});
  return false;
}

platform::ServiceRegistration& supervisor(Context& context) {
  if (!context.supervisorHandle)
    context.supervisorHandle = context.ports.services->daemon(context.paths.supervisorPlistName);
  return *context.supervisorHandle;
}

platform::ServiceRegistration& mainApp(Context& context) {
  if (!context.appHandle) context.appHandle = context.ports.services->mainApp();
  return *context.appHandle;
}

bool reregisterRequested(const Context& context) {
  const auto& arguments = context.process.arguments;
  return std::find(arguments.begin(), arguments.end(), "--reregister") != arguments.end();
}

std::optional<std::string> registerServices(Context& context, bool again) {
  auto& app = mainApp(context);
  if (app.status() != platform::RegistrationState::enabled) (void)app.registerService();

  if (again) unregisterAndWait(context);

  auto& daemon = supervisor(context);
  const auto state = daemon.status();
  if (state == platform::RegistrationState::enabled || state == platform::RegistrationState::requiresApproval)
    return std::nullopt;
  const auto registered = daemon.registerService();
  if (registered) return std::nullopt;
  // Some releases report "Operation not permitted" for a daemon they did record as waiting for
  // approval: that is the state asked for, not a failure.
  if (daemon.status() == platform::RegistrationState::requiresApproval) return std::nullopt;
  context.ports.log->write(registrationLogPrefix + registered.error());
  return registered.error();
}

void unregister(Context& context) {
  (void)supervisor(context).unregisterService();
  (void)mainApp(context).unregisterService();
}

void unregisterAndWait(Context& context) {
  // Shared with the completion, which may come after the wait has given up.
  auto answered = std::make_shared<std::binary_semaphore>(0);
  supervisor(context).unregisterService([answered](foundation::Status) { answered->release(); });
  (void)answered->try_acquire_for(context.waits.answer);
  for (int pass = 0; pass < context.waits.passes; ++pass) {
    if (supervisor(context).status() != platform::RegistrationState::notRegistered)
      std::this_thread::sleep_for(context.waits.pause);
  }
}

bool inApplications(const Context& context) {
  return core::standardizedPath(context.process.bundlePath) == context.paths.installedAppPath;
}

}  // namespace Installation
