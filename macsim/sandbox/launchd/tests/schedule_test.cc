#include <gtest/gtest.h>

#include "macsim/sandbox/launchd/schedule.h"

namespace macsim::launchd {
namespace {

TEST(ScheduleTest, StartsAtLoadKeepsAliveQueuesAndThrottles) {
  const std::int64_t t0 = 100000;
  JobDefinition plain;  // throttle 10 s
  JobDefinition atLoad;
  atLoad.runAtLoad = true;
  JobDefinition alive;
  alive.keepAlive = KeepAlive::Always;
  JobDefinition afterSuccess;
  afterSuccess.keepAlive = KeepAlive::AfterSuccess;
  JobDefinition afterFailure;
  afterFailure.keepAlive = KeepAlive::AfterFailure;
  JobDefinition unthrottled;  // ThrottleInterval 0: ignored, as launchd does
  unthrottled.keepAlive = KeepAlive::Always;
  unthrottled.throttleInterval = 0;
  JobDefinition quick;
  quick.keepAlive = KeepAlive::Always;
  quick.throttleInterval = 1;

  const RunState fresh;
  RunState ran;  // started at t0, ended with status 0
  ran.everStarted = true;
  ran.lastStartMs = t0;
  ran.lastExit = 0;
  RunState failed = ran;
  failed.lastExit = 1;
  RunState running = ran;
  running.running = true;
  running.lastExit.reset();
  RunState kicked = ran;
  kicked.kickstart = true;
  RunState kickedRunning = running;
  kickedRunning.kickstart = true;

  static const std::int64_t never = -1;
  const struct {
    const char* what;
    const JobDefinition& job;
    const RunState& run;
    bool queue;
    std::int64_t now;
    bool start;
    std::int64_t retryAt;
  } cases[] = {
      {"nothing asks for a start", plain, fresh, false, t0, false, never},
      {"RunAtLoad", atLoad, fresh, false, t0, true, never},
      {"RunAtLoad runs once", atLoad, ran, false, t0 + 60000, false, never},
      {"KeepAlive starts at load", alive, fresh, false, t0, true, never},
      {"KeepAlive waits out the throttle", alive, ran, false, t0 + 9999, false, t0 + 10000},
      {"KeepAlive after the throttle", alive, ran, false, t0 + 10000, true, never},
      {"throttle 0 is the default", unthrottled, ran, false, t0 + 9999, false, t0 + 10000},
      {"throttle 1", quick, ran, false, t0 + 999, false, t0 + 1000},
      {"throttle 1 over", quick, ran, false, t0 + 1000, true, never},
      {"running: never a second instance", alive, running, true, t0 + 60000, false, never},
      {"queue at first", plain, fresh, true, t0, true, never},
      {"queue still full, throttled", plain, ran, true, t0 + 5000, false, t0 + 10000},
      {"queue still full, again", plain, ran, true, t0 + 10000, true, never},
      {"queue empty", plain, ran, false, t0 + 60000, false, never},
      {"SuccessfulExit true after 0", afterSuccess, ran, false, t0 + 10000, true, never},
      {"SuccessfulExit true after 1", afterSuccess, failed, false, t0 + 10000, false, never},
      {"SuccessfulExit false after 1", afterFailure, failed, false, t0 + 10000, true, never},
      {"SuccessfulExit false after 0", afterFailure, ran, false, t0 + 10000, false, never},
      {"SuccessfulExit does not start at load", afterSuccess, fresh, false, t0, false, never},
      {"kickstart ignores the throttle", plain, kicked, false, t0 + 1, true, never},
      {"kickstart of a running job waits", plain, kickedRunning, false, t0 + 1, false, never},
  };
  for (const auto& c : cases) {
    const auto decision = decideStart(c.job, c.run, c.queue, c.now);
    EXPECT_EQ(decision.start, c.start) << c.what;
    EXPECT_EQ(decision.retryAtMs.value_or(never), c.retryAt) << c.what;
  }
}

}  // namespace
}  // namespace macsim::launchd
