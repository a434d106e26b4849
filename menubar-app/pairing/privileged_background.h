// The privileged run that must not block the main thread: the tool as root through the
// osascript child, on a worker thread, its outcome handed back on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "menubar-app/pairing/model/privileged.h"

namespace Pairing {

// Runs `serverCommand` with `arguments` as root through osascript on the global thread pool and
// returns at once; `completion` gets the outcome exactly once, on the main thread (the thread
// of the Qt application object, whose event loop must run).
void runPrivilegedInBackground(std::shared_ptr<platform::ScriptExecution> scripts, std::string_view serverCommand,
                               const std::vector<std::string>& arguments, std::string_view prompt,
                               std::function<void(Outcome)> completion);

}  // namespace Pairing
