#include "foundation/testing/testing.h"
#include "supervisor/installation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

TEST(BuildKey, VersionAndBuildMustBothFollowTheirRules) {
  const struct {
    const char* json;
    std::optional<std::string> key;
  } cases[] = {
      {R"({"version":"1.4.0","build":"12"})", "1.4.0+12"},
      {R"({"version":"2.0.0-beta.1","build":"77","channel":"beta"})", "2.0.0-beta.1+77"},
      {R"({"version":"1.0.0","build":"12345678901234567890"})", "1.0.0+12345678901234567890"},
      {R"({"version":"1.2","build":"5"})", std::nullopt},
      {R"({"version":"1.0.0","build":"123456789012345678901"})", std::nullopt},
      {R"({"version":"1.0.0","build":"12a"})", std::nullopt},
      {R"({"version":"1.0.0","build":""})", std::nullopt},
      {R"({"version":"1.0.0+1","build":"5"})", std::nullopt},
      {R"({"version":"1.0.0\n","build":"5"})", std::nullopt},
      {R"({"version":"1.0.0","build":5})", std::nullopt},
      {R"({"version":1,"build":"5"})", std::nullopt},
      {R"({"build":"5"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(supervisor::buildKey(foundation::parseObject(c.json)), c.key) << c.json;
  EXPECT_EQ(supervisor::buildKey(std::nullopt), std::nullopt);
}

TEST(TeamIdentifier, FirstTeamLineDecides) {
  const struct {
    const char* output;
    std::optional<std::string> team;
  } cases[] = {
      {"Executable=/x\nIdentifier=com.vesprin.server\nTeamIdentifier=ABCDE12345\n", "ABCDE12345"},
      {"\n\nTeamIdentifier=0123456789", "0123456789"},
      {"TeamIdentifier=not set\nTeamIdentifier=ABCDE12345\n", std::nullopt},
      {"TeamIdentifier=ABCDE1234\n", std::nullopt},
      {"TeamIdentifier=ABCDE123456\n", std::nullopt},
      {"TeamIdentifier=abcde12345\n", std::nullopt},
      {"TeamIdentifier=ABCDE12345\r\n", std::nullopt},
      {" TeamIdentifier=ABCDE12345\n", std::nullopt},
      {"Identifier=com.vesprin.server\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(supervisor::teamIdentifierFromOutput(c.output), c.team) << c.output;
}

TEST(RequirementText, NamesTheAppAndTheTeam) {
  EXPECT_EQ(supervisor::requirementText("ABCDE12345"),
            "=anchor apple generic and identifier \"com.vesprin.server\" and certificate "
            "leaf[subject.OU] = \"ABCDE12345\"");
}

TEST(InstalledRecord, SplitsTheKeyAtItsPlus) {
  EXPECT_EQ(supervisor::installedRecord("2.0.0-beta.1+77", 1738311300),
            "{\"build\":\"77\",\"installedAt\":\"2025-01-31T08:15:00Z\",\"version\":\"2.0.0-beta.1\"}\n");
  EXPECT_EQ(supervisor::installedRecord("no-plus", 0), std::nullopt);
}

class ReadJSON : public vesprin_testing::RootTest {
 protected:
  std::string whyRoot() const override { return "it gives files other owners"; }
  void SetUp() override {
    RootTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_FALSE(temporary_.path().empty());
    dir = temporary_.path();
  }
  std::string file(const std::string& name, const std::string& content, mode_t mode = 0644,
                   uid_t owner = 0) const {
    const auto p = (dir / name).string();
    vesprin_testing::writeFile(p, content, mode);
    (void)!::chown(p.c_str(), owner, 0);
    return p;
  }
  vesprin_testing::TempDir temporary_{"supervisor-json"};
  fs::path dir;
};

TEST_F(ReadJSON, TrustsOnlyARegularFileWithinItsRules) {
  const std::string record = R"({"version":"1.0.0","build":"5"})";
  const std::string ok = file("ok", record);
  fs::create_symlink(ok, dir / "link");
  const struct {
    std::string path;
    bool plain;  // readable without requireRoot
    bool root;   // readable with requireRoot
  } cases[] = {
      {ok, true, true},
      {file("limit", record + std::string(65535 - record.size(), ' ')), true, true},
      {file("big", record + std::string(65536 - record.size(), ' ')), false, false},
      {(dir / "link").string(), false, false},
      {dir.string(), false, false},
      {(dir / "missing").string(), false, false},
      {file("user", record, 0644, 501), true, false},
      {file("groupwrite", record, 0664), true, false},
      {file("otherwrite", record, 0646), true, false},
      {file("array", "[1,2]"), false, false},
      {file("broken", "{\"version\":"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supervisor::readJSON(c.path, false).has_value(), c.plain) << c.path;
    EXPECT_EQ(supervisor::readJSON(c.path, true).has_value(), c.root) << c.path;
  }
  EXPECT_EQ(supervisor::buildKey(supervisor::readJSON(ok, true)), "1.0.0+5");
}

}  // namespace
