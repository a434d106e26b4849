// Wall-clock time as the daemons write it.
#pragma once

#include <ctime>
#include <functional>
#include <string>

namespace foundation {

// Seconds since the epoch; tests pass a fixed one.
using Clock = std::function<std::time_t()>;
Clock systemClock();

// ISO 8601 in UTC with whole seconds and a trailing "Z", e.g. 2025-01-31T08:15:00Z.
std::string iso8601UTC(std::time_t when);

}  // namespace foundation
