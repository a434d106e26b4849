#include "supervisor/context.h"

#include <unistd.h>

#include "payload-contract/payload_contract.h"
#include "supervisor/log_runner.h"

namespace supervisor {

Paths pathsUnder(const std::string& appDirectory, const std::string& logDirectory) {
  const auto under = [&](std::string_view name) { return payload::join(appDirectory, name); };
  Paths paths;
  paths.appDirectory = appDirectory;
  paths.logDirectory = logDirectory;
  paths.logFile = logDirectory + "/supervisor.log";
  paths.installedFile = under(payload::installedFileName);
  paths.holdFile = under(payload::holdFileName);
  paths.heldFile = under(heldFileName);
  paths.incomingDirectory = under(incomingDirectoryName);
  paths.node = under(payload::runtimeNode);
  paths.daemonScript = under(payload::daemonScript);
  paths.configFile = under(payload::configFileName);
  paths.autoQualify = under(payload::autoQualifyScript);
  return paths;
}

Paths fixedPaths() {
  return pathsUnder(std::string(payload::appDirectory), "/Library/Logs/Vesprin Server");
}

Context systemContext() {
  Context context;
  context.paths = fixedPaths();
  context.sleep = [](unsigned seconds) {
    while (seconds > 0) seconds = ::sleep(seconds);
  };
  context.ownExecutable = [] { return ownExecutable(); };
  context.clock = foundation::systemClock();
  context.realUid = ::getuid();
  return context;
}

}  // namespace supervisor
