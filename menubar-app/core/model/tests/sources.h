// Status sources a test sets: the answers, and how often each was asked.
#pragma once

#include "menubar-app/core/model/status.h"

namespace apptest {

struct FakeSources : core::StatusSources {
  explicit FakeSources(platform::RegistrationState state = platform::RegistrationState::enabled, bool paused = false,
                       bool autoCheckFailed = false)
      : state(state), isPaused(paused), autoCheckFailed(autoCheckFailed) {}

  bool paused() override {
    ++pausedReads;
    return isPaused;
  }
  platform::RegistrationState supervisorState() override {
    ++stateReads;
    return state;
  }
  bool lastAutoCheckFailed() override {
    ++autoCheckReads;
    return autoCheckFailed;
  }

  platform::RegistrationState state;
  bool isPaused;
  bool autoCheckFailed;
  int pausedReads = 0;
  int stateReads = 0;
  int autoCheckReads = 0;
};

}  // namespace apptest
