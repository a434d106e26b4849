#include "macsim/sandbox/tree.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/process.h"
#include "foundation/testing/testing.h"

namespace macsim {
namespace {

using vesprin_testing::lstatOf;
using vesprin_testing::readFile;
using vesprin_testing::TempDir;

class MacsimTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    base_.reset(::open(temp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(base_.valid());
  }

  int base() const { return base_.get(); }
  std::string path(const std::string& name) const { return temp_ / name; }
  void file(const std::string& name, const std::string& content, mode_t mode) {
    vesprin_testing::writeFile(path(name), content, mode);
  }
  void dir(const std::string& name, mode_t mode = 0755) {
    ASSERT_EQ(::mkdir(path(name).c_str(), mode), 0) << name;
    ASSERT_EQ(::chmod(path(name).c_str(), mode), 0);
  }
  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), path(name).c_str()), 0) << name;
  }
  mode_t modeOf(const std::string& name) const { return lstatOf(path(name)).st_mode; }
  std::string linkOf(const std::string& name) const {
    char target[256];
    const ssize_t n = ::readlink(path(name).c_str(), target, sizeof target);
    return n < 0 ? "" : std::string(target, static_cast<std::size_t>(n));
  }
  bool present(const std::string& name) const { return lstatOf(path(name)).st_mode != 0; }

  TempDir temp_{"macsim-tree"};
  foundation::UniqueFd base_;
};

TEST_F(MacsimTree, CopyKeepsModesLinksAndContent) {
  dir("src");
  dir("src/Contents", 0750);
  file("src/Contents/tool", "tool bytes", 04755);
  file("src/Contents/data", "secret", 0640);
  link("tool", "src/Contents/current");
  link("/nowhere/at/all", "src/dangling");

  ASSERT_TRUE(copyTree(path("src"), base(), "dst", {}));
  EXPECT_EQ(modeOf("dst/Contents") & 07777, 0750u);
  EXPECT_EQ(modeOf("dst/Contents/tool") & 07777, 04755u);
  EXPECT_EQ(modeOf("dst/Contents/data") & 07777, 0640u);
  EXPECT_EQ(readFile(path("dst/Contents/data")), "secret");
  EXPECT_TRUE(S_ISLNK(modeOf("dst/Contents/current")));
  EXPECT_EQ(linkOf("dst/Contents/current"), "tool");
  EXPECT_EQ(linkOf("dst/dangling"), "/nowhere/at/all");

  EXPECT_FALSE(copyTree(path("src"), base(), "dst", {})) << "destination exists";
}

TEST_F(MacsimTree, MergeReplacesFilesAndKeepsDirectories) {
  dir("src");
  dir("src/sub", 0755);
  file("src/sub/new", "new", 0644);
  file("src/sub/same", "replaced", 0600);
  dir("dst");
  dir("dst/sub", 0700);
  file("dst/sub/same", "old", 0644);
  file("dst/sub/other", "kept", 0644);

  ASSERT_TRUE(copyTree(path("src"), base(), "dst", {std::nullopt, true}));
  EXPECT_EQ(modeOf("dst/sub") & 07777, 0700u);
  EXPECT_EQ(readFile(path("dst/sub/same")), "replaced");
  EXPECT_EQ(modeOf("dst/sub/same") & 07777, 0600u);
  EXPECT_EQ(readFile(path("dst/sub/new")), "new");
  EXPECT_EQ(readFile(path("dst/sub/other")), "kept");
}

// A link anywhere on the way (not only at the end) stops every kind of write.
TEST_F(MacsimTree, NoWriteGoesThroughALinkInAnyComponent) {
  dir("outside");
  dir("tree");
  link(path("outside"), "tree/abs");
  link("../outside", "tree/rel");
  dir("src");
  dir("src/sub");
  file("src/sub/file", "x", 0644);
  for (const std::string via : {"tree/abs", "tree/rel"}) {
    SCOPED_TRACE(via);
    EXPECT_FALSE(writeFile(base(), via + "/written", "x", 0644, std::nullopt));
    EXPECT_FALSE(makeDirectory(base(), via + "/made", 0755, std::nullopt));
    EXPECT_FALSE(makeLink(base(), via + "/linked", "x"));
    EXPECT_FALSE(copyTree(path("src"), base(), via + "/copied", {}));
    EXPECT_FALSE(copyTree(path("src"), base(), via, {std::nullopt, true}));
    EXPECT_FALSE(removeContents(base(), via));
  }
  EXPECT_FALSE(writeFile(base(), "../escaped", "x", 0644, std::nullopt));
  EXPECT_FALSE(writeFile(base(), path("outside/absolute"), "x", 0644, std::nullopt));
  EXPECT_FALSE(openBeneath(base(), "tree/abs", O_PATH));
  EXPECT_TRUE(openBeneath(base(), "tree", O_PATH | O_DIRECTORY));
  EXPECT_FALSE(present("sub"));
  EXPECT_FALSE(present("outside/sub"));
  EXPECT_FALSE(present("outside/written"));
  EXPECT_FALSE(present("outside/file"));
  EXPECT_FALSE(present("escaped"));
}

TEST_F(MacsimTree, RemoveDoesNotFollowLinksOutOfTheTree) {
  dir("outside");
  file("outside/precious", "keep", 0644);
  dir("outside/locked", 0);
  dir("victim");
  dir("victim/locked");
  dir("victim/locked/deeper", 0);
  ASSERT_EQ(::chmod(path("victim/locked").c_str(), 0), 0);
  file("victim/plain", "", 0644);
  link(path("outside"), "victim/dirlink");
  link(path("outside/precious"), "victim/filelink");
  link(path("outside/locked"), "victim/lockedlink");

  ASSERT_TRUE(removeTree(base(), "victim"));
  EXPECT_FALSE(present("victim"));
  EXPECT_EQ(readFile(path("outside/precious")), "keep");
  EXPECT_EQ(modeOf("outside/locked") & 07777, 0u);

  // A link given as the tree itself is removed as a link, its target stays.
  link(path("outside"), "toplink");
  ASSERT_TRUE(removeTree(base(), "toplink"));
  EXPECT_FALSE(present("toplink"));
  EXPECT_EQ(readFile(path("outside/precious")), "keep");
}

TEST_F(MacsimTree, RemoveContentsKeepsTheDirectory) {
  dir("d");
  dir("d/a");
  file("d/a/b", "", 0644);
  ASSERT_TRUE(removeContents(base(), "d"));
  EXPECT_TRUE(present("d"));
  EXPECT_FALSE(present("d/a"));
}

class MacsimTreeAsRoot : public vesprin_testing::RootTest {
 protected:
  std::string whyRoot() const override { return "it mounts"; }
};

TEST_F(MacsimTreeAsRoot, NothingIsRemovedWhileSomethingIsMountedBelow) {
  TempDir temp("macsim-tree");
  const auto path = [&](const std::string& name) { return temp / name; };
  for (const char* d : {"victim", "victim/deep", "victim/deep/mnt"}) ASSERT_EQ(::mkdir(path(d).c_str(), 0755), 0);
  vesprin_testing::writeFile(path("victim/first"), "");
  vesprin_testing::writeFile(path("victim/last"), "");
  // In a child with its own mount namespace, so the mount never reaches the host.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", path("victim/deep/mnt").c_str(), "tmpfs", 0, nullptr) != 0)
      _exit(2);
    vesprin_testing::writeFile(path("victim/deep/mnt/inside"), "x");
    const int base = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY);
    const Status removed = removeTree(base, "victim");
    const bool refused = !removed && removed.error().find("mounted at") != std::string::npos;
    const bool intact = lstatOf(path("victim/first")).st_mode != 0 &&
                        lstatOf(path("victim/last")).st_mode != 0 &&
                        lstatOf(path("victim/deep/mnt/inside")).st_mode != 0;
    _exit(refused && intact ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(foundation::decodeWaitStatus(status), 0);
}

TEST(MacsimMountPoints, FindsTheDirectoryAndWhatLiesBelowIt) {
  // The fifth field is the mount point. /tmp/mac2 must not match /tmp/mac, so comparison stops at
  // whole path components; \040 is the kernel's octal escape for a space and is decoded first; the
  // line with too few fields is skipped.
  const std::string info =
      "22 1 8:1 / / rw,relatime - ext4 /dev/vda rw\n"
      "30 22 0:5 / /tmp/mac/root/usr rw - overlay overlay rw\n"
      "31 22 0:6 / /tmp/mac rw - tmpfs tmpfs rw\n"
      "32 22 0:7 / /tmp/mac2/root rw - tmpfs tmpfs rw\n"
      "33 22 0:8 / /tmp/my\\040mac/x rw - tmpfs tmpfs rw\n"
      "broken line\n";
  // Results follow the order of the text, and the directory itself counts.
  EXPECT_EQ(mountPointsUnder(info, "/tmp/mac"),
            (std::vector<std::string>{"/tmp/mac/root/usr", "/tmp/mac"}));
  EXPECT_EQ(mountPointsUnder(info, "/tmp/my mac"), (std::vector<std::string>{"/tmp/my mac/x"}));
  EXPECT_TRUE(mountPointsUnder(info, "/tmp/ma").empty());
}

}  // namespace
}  // namespace macsim
