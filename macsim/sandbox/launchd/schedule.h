// When launchd starts a job: at load, to keep it alive, when a queue directory has entries, or
// on request; never two instances at once, and never again within its throttle interval.
#pragma once

#include <cstdint>
#include <optional>

#include "macsim/sandbox/launchd/job_definition.h"

namespace macsim::launchd {

struct RunState {
  bool running = false;
  bool everStarted = false;
  std::int64_t lastStartMs = 0;   // monotonic milliseconds of the last start
  std::optional<int> lastExit;    // status of the last end (128 + signal for a signal)
  bool kickstart = false;         // a start was asked for (kickstart, bootstrap)
};

struct StartDecision {
  bool start = false;
  // When the job wants to start but its throttle interval has not run out yet.
  std::optional<std::int64_t> retryAtMs;
};

// The seconds that must pass between two starts of `job`. launchd ignores a ThrottleInterval of
// 0 (its default of 10 seconds applies) and honours lower positive values; so does this, so a
// job can never restart more than once a second.
int throttleSeconds(const JobDefinition& job);
inline constexpr int defaultThrottleSeconds = 10;

// `queueHasEntries`: one of the job's QueueDirectories is not empty.
StartDecision decideStart(const JobDefinition& job, const RunState& run, bool queueHasEntries,
                          std::int64_t nowMs);

}  // namespace macsim::launchd
