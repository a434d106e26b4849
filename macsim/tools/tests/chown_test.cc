#include "macsim/tools/chown.h"

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/testing/testing.h"

namespace macsim {
namespace {

using vesprin_testing::TempDir;
using vesprin_testing::lstatOf;
using vesprin_testing::writeFile;

constexpr const char* passwd = "root:*:0:0:System Administrator:/var/root:/bin/sh\n"
                               "alex:*:501:20:Alex Example:/Users/alex:/bin/bash\n";
constexpr const char* group = "wheel:*:0:root\nstaff:*:20:alex\nadmin:*:80:alex\n";

TEST(OwnerSpec, NamesBeforeNumbers) {
  static const struct {
    const char* spec;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    const char* error;
  } cases[] = {
      {"root:wheel", 0, 0, nullptr},
      {"alex", 501, std::nullopt, nullptr},
      {":admin", std::nullopt, 80, nullptr},
      {"alex:", 501, std::nullopt, nullptr},
      {"700:33", 700, 33, nullptr},
      {"nosuch", std::nullopt, std::nullopt, "nosuch: illegal user name"},
      {"alex:nosuch", std::nullopt, std::nullopt, "nosuch: illegal group name"},
      {":", std::nullopt, std::nullopt, ":: illegal user name"},
  };
  for (const auto& c : cases) {
    const auto spec = parseOwnerSpec(c.spec, passwd, group);
    if (c.error) {
      ASSERT_FALSE(spec) << c.spec;
      EXPECT_EQ(spec.error(), c.error);
      continue;
    }
    ASSERT_TRUE(spec) << c.spec << ": " << spec.error();
    EXPECT_EQ(spec->uid, c.uid) << c.spec;
    EXPECT_EQ(spec->gid, c.gid) << c.spec;
  }
}

class Chown : public vesprin_testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    if (IsSkipped()) return;
    writeFile(dir / "tree/bin/tool", "x", 0755);
    writeFile(dir / "outside/file", "o");
    ::symlink((dir / "outside").c_str(), (dir / "tree/dirlink").c_str());
    ::symlink((dir / "outside/file").c_str(), (dir / "tree/filelink").c_str());
    for (const char* p : {"tree", "tree/bin", "tree/bin/tool", "outside", "outside/file"})
      ::lchown((dir / p).c_str(), 501, 20);
    ::chmod((dir / "tree/bin/tool").c_str(), 06755);  // after chown, which clears it
  }
  TempDir dir;
};

TEST_F(Chown, RecursiveKeepsSetIdAndNeverFollowsLinks) {
  const auto errors = changeOwner(dir / "tree", {0, 0}, {true, false, true});
  EXPECT_TRUE(errors.empty()) << errors.front();
  const auto tool = lstatOf(dir / "tree/bin/tool");
  EXPECT_EQ(tool.st_uid, 0u);
  EXPECT_EQ(tool.st_mode & 07777, 06755u);
  EXPECT_EQ(lstatOf(dir / "tree/dirlink").st_uid, 0u) << "the link itself changes";
  EXPECT_EQ(lstatOf(dir / "outside").st_uid, 501u);
  EXPECT_EQ(lstatOf(dir / "outside/file").st_uid, 501u);
}

TEST_F(Chown, WithoutRecursionALinkIsFollowedUnlessAskedNotTo) {
  EXPECT_TRUE(changeOwner(dir / "tree/filelink", {0, std::nullopt}, {false, true, true}).empty());
  EXPECT_EQ(lstatOf(dir / "outside/file").st_uid, 501u);
  EXPECT_TRUE(changeOwner(dir / "tree/filelink", {0, std::nullopt}, {}).empty());
  EXPECT_EQ(lstatOf(dir / "outside/file").st_uid, 0u);
  EXPECT_EQ(lstatOf(dir / "outside/file").st_gid, 20u) << "the group was left alone";
}

TEST_F(Chown, LinuxClearsTheBitsWhenNotKept) {
  EXPECT_TRUE(changeOwner(dir / "tree/bin/tool", {0, 0}, {false, false, false}).empty());
  EXPECT_EQ(lstatOf(dir / "tree/bin/tool").st_mode & 06000, 0u)
      << "if this keeps the bits, the restore step above is not what is being tested";
  EXPECT_FALSE(changeOwner(dir / "missing", {0, 0}, {}).empty());
}

}  // namespace
}  // namespace macsim
