#include "macsim/tools/ditto.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "foundation/process.h"
#include "foundation/testing/testing.h"

namespace macsim {
namespace {

using vesprin_testing::TempDir;
using vesprin_testing::lstatOf;
using vesprin_testing::readFile;
using vesprin_testing::writeFile;

// A bundle-like tree with set-id bits, a private file with an old time and two links.
void makeSource(const TempDir& dir) {
  writeFile(dir / "src/Contents/MacOS/tool", "binary", 0755);
  ::chmod((dir / "src/Contents/MacOS/tool").c_str(), 04755);  // after creation: umask-proof
  writeFile(dir / "src/Contents/secret", "s", 0600);
  ::mkdir((dir / "src/Contents/shared").c_str(), 0755);
  ::chmod((dir / "src/Contents/shared").c_str(), 02775);
  ::symlink("MacOS/tool", (dir / "src/Contents/relative").c_str());
  ::symlink("/etc", (dir / "src/Contents/outside").c_str());
  const struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimes((dir / "src/Contents/secret").c_str(), old);
}

class Ditto : public ::testing::Test {
 protected:
  void SetUp() override { makeSource(dir); }
  TempDir dir;
};

class DittoAsRoot : public vesprin_testing::RootTest {
 protected:
  std::string whyRoot() const override { return "it copies owners"; }
  void SetUp() override {
    RootTest::SetUp();
    if (!IsSkipped()) makeSource(dir);
  }
  TempDir dir;
};

TEST_F(Ditto, CopiesModesLinksAndTimesWithoutFollowingLinks) {
  ASSERT_TRUE(copyTree(dir / "src", dir / "dst/deeper", {}).empty());
  // Without the superuser's rights the set-id bits go, as ditto drops them.
  EXPECT_EQ(lstatOf(dir / "dst/deeper/Contents/MacOS/tool").st_mode & 07777, 0755u);
  EXPECT_EQ(readFile(dir / "dst/deeper/Contents/MacOS/tool"), "binary");
  EXPECT_EQ(lstatOf(dir / "dst/deeper/Contents/secret").st_mode & 07777, 0600u);
  EXPECT_EQ(lstatOf(dir / "dst/deeper/Contents/secret").st_mtime, 1000000000);
  EXPECT_EQ(lstatOf(dir / "dst/deeper/Contents/shared").st_mode & 07777, 0775u);
  ASSERT_TRUE(S_ISLNK(lstatOf(dir / "dst/deeper/Contents/outside").st_mode));
  char target[64] = {};
  ASSERT_GT(::readlink((dir / "dst/deeper/Contents/relative").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "MacOS/tool");
}

TEST_F(DittoAsRoot, KeepsOwnership) {
  ASSERT_EQ(::lchown((dir / "src/Contents/MacOS/tool").c_str(), 501, 20), 0);
  ::chmod((dir / "src/Contents/MacOS/tool").c_str(), 04755);
  ASSERT_EQ(::lchown((dir / "src/Contents/relative").c_str(), 501, 20), 0);
  ASSERT_TRUE(copyTree(dir / "src", dir / "dst", {true}).empty());
  EXPECT_EQ(lstatOf(dir / "dst/Contents/shared").st_mode & 07777, 02775u);
  const auto tool = lstatOf(dir / "dst/Contents/MacOS/tool");
  EXPECT_EQ(tool.st_uid, 501u);
  EXPECT_EQ(tool.st_gid, 20u);
  EXPECT_EQ(tool.st_mode & 07777, 04755u) << "chown must not cost the set-id bit";
  EXPECT_EQ(lstatOf(dir / "dst/Contents/relative").st_uid, 501u);
}

TEST_F(Ditto, ReplacesDestinationEntriesInsteadOfWritingThroughThem) {
  writeFile(dir / "victim", "untouched");
  ::mkdir((dir / "dst").c_str(), 0755);
  ::mkdir((dir / "dst/Contents").c_str(), 0755);
  ::symlink((dir / "victim").c_str(), (dir / "dst/Contents/secret").c_str());
  writeFile(dir / "dst/Contents/stale", "kept");
  ASSERT_TRUE(copyTree(dir / "src", dir / "dst", {}).empty());
  EXPECT_EQ(readFile(dir / "victim"), "untouched");
  EXPECT_TRUE(S_ISREG(lstatOf(dir / "dst/Contents/secret").st_mode));
  EXPECT_EQ(readFile(dir / "dst/Contents/stale"), "kept") << "ditto merges into a directory";
}

TEST_F(Ditto, FileOntoDirectoryLandsInsideAndErrorsAreReported) {
  ::mkdir((dir / "into").c_str(), 0755);
  ASSERT_TRUE(copyTree(dir / "src/Contents/secret", dir / "into", {}).empty());
  EXPECT_EQ(readFile(dir / "into/secret"), "s");
  const auto errors = copyTree(dir / "missing", dir / "x", {});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace macsim

namespace macsim {
namespace {

// The supervisor runs without Full Disk Access: no CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH or
// CAP_FOWNER. Its staging steps (ditto of the user's bundle, then chown -R to root) must work so.
class StagingWithoutFullDiskAccess : public vesprin_testing::RootTest {
 protected:
  std::string whyRoot() const override { return "it drops capabilities and changes owners"; }
};

TEST_F(StagingWithoutFullDiskAccess, DittoThenChown) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
  TempDir dir;
  writeFile(dir / "App.app/Contents/MacOS/tool", "binary", 0755);
  writeFile(dir / "App.app/Contents/Info.plist", "plist", 0644);
  ::symlink("MacOS/tool", (dir / "App.app/Contents/link").c_str());
  const struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimes((dir / "App.app/Contents/Info.plist").c_str(), old);
  for (const char* p : {"App.app", "App.app/Contents", "App.app/Contents/MacOS",
                        "App.app/Contents/MacOS/tool", "App.app/Contents/Info.plist",
                        "App.app/Contents/link"})
    ::lchown((dir / p).c_str(), 501, 20);
  ::mkdir((dir / "incoming").c_str(), 0700);

  const auto confined = [](std::vector<std::string> command) {
    std::vector<std::string> args{"--inh-caps=-dac_override,-dac_read_search,-fowner",
                                  "--bounding-set=-dac_override,-dac_read_search,-fowner"};
    args.insert(args.end(), command.begin(), command.end());
    return foundation::runProcess("/usr/bin/setpriv", args, foundation::daemonEnvironment(),
                                  foundation::OutputCapture::Combined);
  };
  const std::string staged = dir / "incoming/App.app";
  auto r = confined({MACSIM_DITTO, "--noacl", dir / "App.app", staged});
  ASSERT_EQ(r.status, 0) << r.output;
  const auto plist = lstatOf(staged + "/Contents/Info.plist");
  EXPECT_EQ(plist.st_uid, 501u);
  EXPECT_EQ(plist.st_mtime, 1000000000);
  EXPECT_EQ(lstatOf(staged + "/Contents/link").st_uid, 501u);

  r = confined({MACSIM_CHOWN, "-R", "0:0", staged});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(lstatOf(staged + "/Contents/MacOS/tool").st_uid, 0u);
  EXPECT_EQ(lstatOf(staged + "/Contents/MacOS/tool").st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace macsim
