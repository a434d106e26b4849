#include "payload-contract/payload_contract.h"

#include <gtest/gtest.h>

#include <string>

TEST(ReleaseRules, Version) {
  static const struct { const char* text; bool valid; } cases[] = {
      {"1.2.3", true},         {"2.0.0-beta.1", true}, {"10.20.30-rc-1", true},
      {"1.2", false},          {"1.2.3-", false},      {"1.2.3+4", false},
      {"v1.2.3", false},       {"1.2.3\n", false},     {"", false},
      {"1.2.3-beta_1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(payload::validVersion(c.text), c.valid) << c.text;
}

TEST(ReleaseRules, Build) {
  static const struct { std::string text; bool valid; } cases[] = {
      {"1", true},     {std::string(20, '9'), true}, {std::string(21, '1'), false},
      {"12a", false},  {"", false},                  {"-1", false},
      {"7\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(payload::validBuild(c.text), c.valid) << c.text;
}

TEST(ContractPaths, JoinedUnderADirectoryAndInsideTheBundle) {
  EXPECT_EQ(payload::join("/Library/Application Support/Vesprin Server", payload::statusFileName),
            "/Library/Application Support/Vesprin Server/status.json");
  EXPECT_EQ(payload::bundleReleaseFile("/Applications/Vesprin Server.app"),
            "/Applications/Vesprin Server.app/Contents/Resources/payload/release.json");
}
