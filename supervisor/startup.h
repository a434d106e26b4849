// One start of the supervisor: root check, log, hold, build keys, installation or fallback,
// the isolation check, and the exec of the service daemon.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "supervisor/context.h"

namespace supervisor {

enum class Decision {
  Unreadable,  // the bundle carries no valid build key
  Launch,      // the installed build matches and can run
  Install,     // anything else
};

Decision decide(const std::optional<std::string>& bundleKey,
                const std::optional<std::string>& installedKey, bool ready);

// The application bundle a program at `executable` (links resolved) belongs to: three path
// components up.
std::string bundleOf(const std::string& executable);

// The service daemon's argument list and environment.
std::vector<std::string> serviceArguments(const Paths& paths);
std::vector<std::string> serviceEnvironment(const std::string& bundle);

// Runs the whole start. Returns only when the supervisor must exit (always status 1); on
// success the process has become the service daemon.
int runSupervisor(const Context& context);

}  // namespace supervisor
