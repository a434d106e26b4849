// The pairing code's format is defined once, here; the simulated Mac's command-line tool (which
// takes codes) and hosted service (which hands them out) keep copies in Node.js that must be
// the same pattern.
#include <re2/re2.h>

#include <gtest/gtest.h>

#include "foundation/testing/node.h"
#include "menubar-app/pairing/model/pairing_rules.h"

TEST(PairingCodeFormat, OnePatternForTheToolAndTheHostedService) {
  const auto values = vesprin_testing::nodeValues(
      NODE_PATH, "const tool = await load(" + vesprin_testing::jsString(STAND_IN_PAYLOAD_DIR "/cloud-runner/validation.mjs") +
                     ");\nconst service = await load(" +
                     vesprin_testing::jsString(STAND_IN_HOSTED_SERVICE_DIR "/lib/account.mjs") + R"();
print({tool: tool.codePattern.source, service: service.codePattern.source, issued: service.newCode()});
)");
  ASSERT_TRUE(values.is_object());
  EXPECT_EQ(values.value("tool", ""), Pairing::codePattern);
  EXPECT_EQ(values.value("service", ""), Pairing::codePattern);
  // What the service hands out is a code by this definition.
  const RE2 code{Pairing::codePattern};
  EXPECT_TRUE(RE2::FullMatch(values.value("issued", ""), code)) << values.value("issued", "");
}
