#include "macsim/sandbox/tree.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

namespace macsim {
namespace {

class MacsimTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/macsim-tree-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
  }
  void TearDown() override { removeTree(base_); }

  std::string path(const std::string& name) const { return base_ + "/" + name; }
  void file(const std::string& name, const std::string& content, mode_t mode) {
    std::ofstream(path(name)) << content;
    ASSERT_EQ(::chmod(path(name).c_str(), mode), 0);
  }
  void dir(const std::string& name, mode_t mode = 0755) {
    ASSERT_EQ(::mkdir(path(name).c_str(), mode), 0);
    ASSERT_EQ(::chmod(path(name).c_str(), mode), 0);
  }
  mode_t modeOf(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::lstat(path(name).c_str(), &st), 0) << name;
    return st.st_mode;
  }
  std::string linkOf(const std::string& name) const {
    char target[256];
    const ssize_t n = ::readlink(path(name).c_str(), target, sizeof target);
    return n < 0 ? "" : std::string(target, static_cast<std::size_t>(n));
  }
  std::string content(const std::string& name) const {
    std::ifstream in(path(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool present(const std::string& name) const {
    struct stat st {};
    return ::lstat(path(name).c_str(), &st) == 0;
  }

  std::string base_;
};

TEST_F(MacsimTree, CopyKeepsModesLinksAndContent) {
  dir("src");
  dir("src/Contents", 0750);
  file("src/Contents/tool", "#!/bin/sh\n", 04755);
  file("src/Contents/data", "secret", 0640);
  ASSERT_EQ(::symlink("tool", path("src/Contents/current").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere/at/all", path("src/dangling").c_str()), 0);

  ASSERT_EQ(copyTree(path("src"), path("dst"), {}), std::nullopt);
  EXPECT_EQ(modeOf("dst/Contents") & 07777, 0750u);
  EXPECT_EQ(modeOf("dst/Contents/tool") & 07777, 04755u);
  EXPECT_EQ(modeOf("dst/Contents/data") & 07777, 0640u);
  EXPECT_EQ(content("dst/Contents/data"), "secret");
  EXPECT_TRUE(S_ISLNK(modeOf("dst/Contents/current")));
  EXPECT_EQ(linkOf("dst/Contents/current"), "tool");
  EXPECT_EQ(linkOf("dst/dangling"), "/nowhere/at/all");

  EXPECT_NE(copyTree(path("src"), path("dst"), {}), std::nullopt) << "destination exists";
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

  ASSERT_EQ(copyTree(path("src"), path("dst"), {std::nullopt, true}), std::nullopt);
  EXPECT_EQ(modeOf("dst/sub") & 07777, 0700u);
  EXPECT_EQ(content("dst/sub/same"), "replaced");
  EXPECT_EQ(modeOf("dst/sub/same") & 07777, 0600u);
  EXPECT_EQ(content("dst/sub/new"), "new");
  EXPECT_EQ(content("dst/sub/other"), "kept");
}

TEST_F(MacsimTree, MergeNeverWritesThroughALinkInTheDestination) {
  dir("outside");
  dir("src");
  dir("src/sub");
  file("src/sub/file", "x", 0644);
  dir("dst");
  ASSERT_EQ(::symlink(path("outside").c_str(), path("dst/sub").c_str()), 0);
  EXPECT_NE(copyTree(path("src"), path("dst"), {std::nullopt, true}), std::nullopt);
  EXPECT_FALSE(present("outside/file"));
}

TEST_F(MacsimTree, RemoveDoesNotFollowLinksOutOfTheTree) {
  dir("outside");
  file("outside/precious", "keep", 0644);
  dir("victim");
  dir("victim/locked", 0);
  file("victim/plain", "", 0644);
  ASSERT_EQ(::symlink(path("outside").c_str(), path("victim/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(path("outside/precious").c_str(), path("victim/filelink").c_str()), 0);

  ASSERT_EQ(removeTree(path("victim")), std::nullopt);
  EXPECT_FALSE(present("victim"));
  EXPECT_EQ(content("outside/precious"), "keep");

  // A link given as the tree itself is removed as a link, its target stays.
  ASSERT_EQ(::symlink(path("outside").c_str(), path("toplink").c_str()), 0);
  ASSERT_EQ(removeTree(path("toplink")), std::nullopt);
  EXPECT_FALSE(present("toplink"));
  EXPECT_EQ(content("outside/precious"), "keep");
}

TEST_F(MacsimTree, RemoveContentsKeepsTheDirectory) {
  dir("d");
  dir("d/a");
  file("d/a/b", "", 0644);
  ASSERT_EQ(removeContents(path("d")), std::nullopt);
  EXPECT_TRUE(present("d"));
  EXPECT_FALSE(present("d/a"));
}

TEST_F(MacsimTree, NothingIsRemovedWhileSomethingIsMountedBelow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  dir("victim");
  file("victim/first", "", 0644);
  dir("victim/deep");
  dir("victim/deep/mnt");
  file("victim/last", "", 0644);
  // In a child with its own mount namespace, so the mount never reaches the host.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", path("victim/deep/mnt").c_str(), "tmpfs", 0, nullptr) != 0)
      _exit(2);
    std::ofstream(path("victim/deep/mnt/inside")) << "x";
    const Failure failure = removeTree(path("victim"));
    const bool refused = failure && failure->find("mounted at") != std::string::npos;
    const bool intact = present("victim/first") && present("victim/last") &&
                        present("victim/deep/mnt/inside");
    _exit(refused && intact ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MacsimMountPoints, FindsTheDirectoryAndWhatLiesBelowIt) {
  const std::string info =
      "22 1 8:1 / / rw,relatime - ext4 /dev/vda rw\n"
      "30 22 0:5 / /tmp/mac/root/usr rw - overlay overlay rw\n"
      "31 22 0:6 / /tmp/mac rw - tmpfs tmpfs rw\n"
      "32 22 0:7 / /tmp/mac2/root rw - tmpfs tmpfs rw\n"
      "33 22 0:8 / /tmp/my\\040mac/x rw - tmpfs tmpfs rw\n"
      "broken line\n";
  EXPECT_EQ(mountPointsUnder(info, "/tmp/mac"),
            (std::vector<std::string>{"/tmp/mac/root/usr", "/tmp/mac"}));
  EXPECT_EQ(mountPointsUnder(info, "/tmp/my mac"), (std::vector<std::string>{"/tmp/my mac/x"}));
  EXPECT_TRUE(mountPointsUnder(info, "/tmp/ma").empty());
}

}  // namespace
}  // namespace macsim
