#include "macsim/sandbox/holder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace macsim {
namespace {

using Kind = MountStep::Kind;

// The host shows through only as the /usr overlay or read-only; real system directories and
// the display's sockets appear only when the host has them.
TEST(MacsimMountPlan, TheHostShowsThroughReadOnlyOnly) {
  static const struct {
    HostFacts host;
    std::vector<std::string> hostBinds;
  } cases[] = {
      {{{}, false, false}, {"/dev"}},
      {{{"bin", "lib64"}, true, true}, {"/dev", "/bin", "/lib64", "/tmp/.X11-unix"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> binds;
    for (const MountStep& step : mountPlan(c.host)) {
      if (step.kind == Kind::HostReadOnly) binds.push_back(step.source);
      if (step.kind == Kind::UsrOverlay) {
        EXPECT_EQ(step.target, "usr");
      }
    }
    EXPECT_EQ(binds, c.hostBinds);
    const auto plan = mountPlan(c.host);
    const bool shm = std::find(plan.begin(), plan.end(), MountStep{Kind::Tmpfs, "dev/shm", ""}) != plan.end();
    EXPECT_EQ(shm, c.host.devShm);
  }
}

}  // namespace
}  // namespace macsim
