#include "macsim/sandbox/launchd/schedule.h"

namespace macsim::launchd {

int throttleSeconds(const JobDefinition& job) {
  return job.throttleInterval <= 0 ? defaultThrottleSeconds : job.throttleInterval;
}

StartDecision decideStart(const JobDefinition& job, const RunState& run, bool queueHasEntries,
                          std::int64_t nowMs) {
  if (run.running) return {};
  // A requested start is not throttled: launchctl kickstart starts at once.
  if (run.kickstart) return {true, std::nullopt};

  bool wanted = queueHasEntries;
  if (!run.everStarted) {
    wanted = wanted || job.runAtLoad || job.keepAlive == KeepAlive::Always;
  } else {
    switch (job.keepAlive) {
      case KeepAlive::Never: break;
      case KeepAlive::Always: wanted = true; break;
      case KeepAlive::AfterSuccess: wanted = wanted || (run.lastExit && *run.lastExit == 0); break;
      case KeepAlive::AfterFailure: wanted = wanted || (run.lastExit && *run.lastExit != 0); break;
    }
  }
  if (!wanted) return {};
  if (!run.everStarted) return {true, std::nullopt};
  const std::int64_t earliest = run.lastStartMs + static_cast<std::int64_t>(throttleSeconds(job)) * 1000;
  if (nowMs >= earliest) return {true, std::nullopt};
  return {false, earliest};
}

}  // namespace macsim::launchd
