// Putting the application into /Applications, clearing the older installation layout, and the
// registrations of the login item and the supervisor daemon.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "menubar-app/core/model/paths.h"
#include "menubar-app/core/model/process.h"
#include "menubar-app/platform/ports.h"

namespace Installation {

// The five values prepare() decides from.
struct Inputs {
  bool legacy = false;      // something exists at the legacy supervisor plist
  bool owned = false;       // the installed copy exists and belongs to this process's real user
  std::string runningPath;  // the running bundle's path, standardized
  std::string bundlePath;   // the running bundle's path as the bundle reports it
  uid_t userId = 0;
};

// The root command line and its prompt.
struct Plan {
  std::string commandLine;
  std::string prompt;
  bool operator==(const Plan&) const = default;
};

// What prepare() runs for `inputs`; absent when the application is in place and there is
// nothing to do (no password is asked for then).
std::optional<Plan> plan(const Inputs& inputs, const core::AppPaths& paths);

// How long unregisterAndWait() waits: for the unregistration's answer, then passes over the
// state, each sleeping between reads while the supervisor still reads registered.
struct Waits {
  std::chrono::milliseconds answer{30000};
  int passes = 20;
  std::chrono::milliseconds pause{500};
};

// What the operations work with: the fixed paths, the running process and the ports, all
// held by the caller (the menu controller) for as long as this context is used.
struct Context {
  Context(const core::AppPaths& paths, const core::Process& process, const platform::Ports& ports)
      : paths(paths), process(process), ports(ports) {}

  const core::AppPaths& paths;
  const core::Process& process;
  const platform::Ports& ports;
  Waits waits;

  // The supervisor's handle, made on first use and kept.
  std::shared_ptr<platform::ServiceRegistration> supervisorHandle;
  std::shared_ptr<platform::ServiceRegistration> appHandle;
};

// The five inputs, read now.
Inputs readInputs(const Context& context);

// Makes sure the application runs as the installed copy, owned by the user, with no older
// layout left: true when start-up may continue, false when it must quit (the user cancelled,
// or the one alert about the failure has been shown).
bool prepare(Context& context);

// Registers the login item (a failure is ignored) and the supervisor (unregistered first and
// waited for when `again`); absent on success or when the supervisor is enabled or waits for
// approval (also when registering failed and it then reads as waiting for approval), else the
// system's description of the error, which is also logged.
std::optional<std::string> registerServices(Context& context, bool again);

// True when the arguments hold the whole argument "--reregister".
bool reregisterRequested(const Context& context);

// Unregisters the supervisor and the login item synchronously; failures are ignored.
void unregister(Context& context);

// Unregisters the supervisor, waits for the answer (at most waits.answer), then reads its state
// up to waits.passes times, pausing while it is still registered. Blocks the calling thread.
void unregisterAndWait(Context& context);

platform::ServiceRegistration& supervisor(Context& context);
platform::ServiceRegistration& mainApp(Context& context);

// True when the running bundle, standardized, is the installed copy's path.
bool inApplications(const Context& context);

inline constexpr const char* installFailedMessage = "Vesprin Server couldn\u2019t install itself";
inline constexpr const char* registrationLogPrefix = "Vesprin Server: registering the supervisor failed: ";

}  // namespace Installation
