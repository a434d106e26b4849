// What one supervisor run works with. `main` fills it with the fixed macOS paths and the real
// system calls; tests point it at a temporary root, fake tools and a recording sleep.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "foundation/clock.h"
#include "foundation/process.h"

namespace supervisor {

struct Paths {
  std::string appDirectory;
  std::string logDirectory;
  std::string logFile;
  std::string installedFile;
  std::string holdFile;
  std::string heldFile;
  std::string incomingDirectory;
  std::string node;
  std::string daemonScript;
  std::string configFile;
  std::string autoQualify;
};

// The supervisor's own names under appDirectory: the held marker and the staging area.
inline constexpr std::string_view heldFileName = "held";
inline constexpr std::string_view incomingDirectoryName = ".incoming";

// The fixed paths derived from the two base directories, as the shipped program lays them out.
Paths pathsUnder(const std::string& appDirectory, const std::string& logDirectory);

// The fixed paths of the shipped program.
Paths fixedPaths();

struct Tools {
  std::string ditto = "/usr/bin/ditto";
  std::string chown = "/usr/sbin/chown";
  std::string chmod = "/bin/chmod";
  std::string codesign = "/usr/bin/codesign";
  std::string bash = "/bin/bash";
};

inline constexpr const char* appIdentifier = "com.vesprin.server";
using foundation::systemPath;

struct Context {
  Paths paths;
  Tools tools;
  std::function<void(unsigned seconds)> sleep;
  // The running program's path, links not yet resolved.
  std::function<std::string()> ownExecutable;
  foundation::Clock clock;
  uid_t realUid = 0;
};

// The context of the shipped program: fixed paths, real tools, real sleep and clock.
Context systemContext();

}  // namespace supervisor
