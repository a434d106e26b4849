// The update hold: while the hold file names a live process, a starting supervisor waits.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "supervisor/context.h"

namespace supervisor {

// Longer content cannot be a process id; it is not read further and holds like any other
// unparsable content.
inline constexpr std::size_t holdFileMaxSize = 256;

// The process the hold file's content names, when there is one worth probing; absent when the
// content holds by itself (empty after trimming, not a signed 32-bit decimal, or below 2).
std::optional<pid_t> holderProcess(std::string_view content);

// True while a hold is in force. A holder that has ended releases the hold: "hold_released" is
// logged and the hold file removed.
bool holdActive(const Context& context);

// Returns once no hold is in force; meanwhile the held marker names this process and
// holdActive is polled every 2 seconds through context.sleep.
void waitForHold(const Context& context);

}  // namespace supervisor
