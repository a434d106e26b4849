#include "foundation/testing/testing.h"
#include "supervisor/log_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

TEST(LogLine, CompactSortedOneLineWithTheLauncherSource) {
  const struct {
    std::string event;
    supervisor::Fields fields;
    std::string line;
  } cases[] = {
      {"held", {}, R"({"event":"held","source":"launcher"})"},
      {"installing",
       {{"from", "/Applications/Vesprin Server.app"}, {"build", "1.0.0+5"}},
       R"({"build":"1.0.0+5","event":"installing","from":"\/Applications\/Vesprin Server.app","source":"launcher"})"},
      {"x", {{"source", "elsewhere"}, {"event", "other"}}, R"({"event":"x","source":"launcher"})"},
      {"x", {{"detail", "say \"no\"\nnext\tline\\"}},
       R"({"detail":"say \"no\"\nnext\tline\\","event":"x","source":"launcher"})"},
      {"x", {{"detail", "\xC3\xA9\xE2\x80\xA6"}}, "{\"detail\":\"\xC3\xA9\xE2\x80\xA6\",\"event\":\"x\",\"source\":\"launcher\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(supervisor::logLine(c.event, c.fields), c.line + "\n");
  EXPECT_EQ(supervisor::logLine("x", {{"detail", "\xFF"}}), std::nullopt);
}

TEST(Run, OnePipeForBothStreamsAndAnExactEnvironment) {
  ::setenv("SUPERVISOR_TEST_LEAK", "1", 1);
  const auto env = supervisor::run("/usr/bin/env", {});
  EXPECT_EQ(env.status, 0);
  EXPECT_EQ(env.output, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLC_ALL=C\n");

  const auto both = supervisor::run("/bin/sh", {"-c", "echo out; echo err >&2; echo out2; exit 3"});
  EXPECT_EQ(both.status, 3);
  EXPECT_EQ(both.output, "out\nerr\nout2\n");

  const auto errorOnly = supervisor::run("/bin/sh", {"-c", "printf 'only error' >&2"});
  EXPECT_EQ(errorOnly.status, 0);
  EXPECT_EQ(errorOnly.output, "only error");

  const auto invalid = supervisor::run("/bin/sh", {"-c", "printf 'a\\377b'"});
  EXPECT_EQ(invalid.output, "a\xEF\xBF\xBD" "b");

  const auto signalled = supervisor::run("/bin/sh", {"-c", "kill -9 $$"});
  EXPECT_NE(signalled.status, 0);

  for (const char* missing : {"/nonexistent/tool", "/etc/hostname", "bash"}) {
    const auto result = supervisor::run(missing, {});
    EXPECT_EQ(result.status, -1) << missing;
    EXPECT_EQ(result.output, "spawn_failed") << missing;
  }
}

TEST(OwnExecutable, NamesThisTestProgram) {
  EXPECT_EQ(fs::path(supervisor::ownExecutable()).filename(), "supervisor_test");
}

class Directories : public vesprin_testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_FALSE(temporary_.path().empty());
    dir = temporary_.path();
  }
  static struct stat info(const fs::path& p) { return vesprin_testing::lstatOf(p); }
  vesprin_testing::TempDir temporary_{"supervisor-dirs"};
  fs::path dir;
};

TEST_F(Directories, EnsureDirectoryCreatesParentsAndSetsOwnerAndExactMode) {
  ::umask(077);
  const fs::path nested = dir / "a/b/c";
  supervisor::ensureDirectory(nested.string(), 0755);
  EXPECT_EQ(info(nested).st_mode & 07777, 0755u);

  const fs::path existing = dir / "existing";
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0777);
  ASSERT_EQ(::chown(existing.c_str(), 501, 20), 0);
  supervisor::ensureDirectory(existing.string(), 0755);
  EXPECT_EQ(info(existing).st_mode & 07777, 0755u);
  EXPECT_EQ(info(existing).st_uid, 0u);
  EXPECT_EQ(info(existing).st_gid, 0u);
  ::umask(022);
}

TEST_F(Directories, EnsureDirectoryLeavesAPlantedLinkAndItsTargetAlone) {
  const fs::path target = dir / "target";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0777);
  ASSERT_EQ(::chown(target.c_str(), 501, 20), 0);
  fs::create_directory_symlink(target, dir / "planted");
  supervisor::ensureDirectory((dir / "planted").string(), 0700);
  EXPECT_EQ(info(target).st_mode & 07777, 0777u);
  EXPECT_EQ(info(target).st_uid, 501u);
  EXPECT_TRUE(fs::is_symlink(dir / "planted"));
}

TEST_F(Directories, RemoveTreeDoesNotFollowLinks) {
  const fs::path outside = dir / "outside";
  fs::create_directory(outside);
  vesprin_testing::writeFile(outside / "keep", "x");
  const fs::path staging = dir / "staging";
  fs::create_directories(staging / "deep/er");
  vesprin_testing::writeFile(staging / "deep/er/file", "x");
  fs::create_directory_symlink(outside, staging / "deep/link");
  supervisor::removeTree(staging.string());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  supervisor::removeTree(staging.string());  // absent: no error
}

}  // namespace
