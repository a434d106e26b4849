#include "macsim/workspace/trash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/testing/testing.h"

namespace macsim::workspace {
namespace {

using vesprin_testing::lstatOf;
using vesprin_testing::readFile;
using vesprin_testing::writeFile;

TEST(Trash, NamesATakenNameAsTheFinderDoes) {
  static const struct {
    const char* name;
    int attempt;
    const char* expected;
  } cases[] = {
      {"report.txt", 1, "report.txt"},       {"report.txt", 2, "report 2.txt"},
      {"report.txt", 3, "report 3.txt"},     {"Vesprin Server.app", 2, "Vesprin Server 2.app"},
      {"archive.tar.gz", 2, "archive.tar 2.gz"}, {"notes", 2, "notes 2"},
      {".profile", 2, ".profile 2"},         {"trailing.", 2, "trailing. 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(trashCandidateName(c.name, c.attempt), c.expected) << c.name;
}

class TrashMove : public ::testing::Test {
 protected:
  vesprin_testing::TempDir dir{"macsim-trash"};
  std::string trash = dir / "home/.Trash";
};

TEST_F(TrashMove, TakesTheFirstFreeNameAndReplacesNothing) {
  writeFile(trash + "/a.txt", "old");
  writeFile(trash + "/a 2.txt", "older");
  writeFile(dir / "a.txt", "new");
  const auto moved = moveIntoTrash(dir / "a.txt", trash);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(*moved, trash + "/a 3.txt");
  EXPECT_EQ(readFile(trash + "/a 3.txt"), "new");
  EXPECT_EQ(readFile(trash + "/a.txt"), "old");
  EXPECT_EQ(readFile(trash + "/a 2.txt"), "older");
  EXPECT_EQ(lstatOf(dir / "a.txt").st_mode, 0u);
}

TEST_F(TrashMove, MakesAPrivateTrashAndMovesBundlesAndLinksAsThemselves) {
  ::mkdir((dir / "home").c_str(), 0755);
  writeFile(dir / "Apps/Vesprin Server.app/Contents/Info.plist", "x");
  ASSERT_EQ(::symlink("/etc/hostname", (dir / "link").c_str()), 0);
  auto moved = moveIntoTrash(dir / "Apps/Vesprin Server.app/", trash);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(*moved, trash + "/Vesprin Server.app");
  EXPECT_EQ(lstatOf(trash).st_mode & 07777, 0700u);
  EXPECT_EQ(readFile(trash + "/Vesprin Server.app/Contents/Info.plist"), "x");

  writeFile(dir / "Apps/Vesprin Server.app/Contents/Info.plist", "y");
  moved = moveIntoTrash(dir / "Apps/Vesprin Server.app", trash);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(*moved, trash + "/Vesprin Server 2.app");

  moved = moveIntoTrash(dir / "link", trash);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_TRUE(S_ISLNK(lstatOf(trash + "/link").st_mode));
}

TEST_F(TrashMove, RefusesWhatCannotGoThere) {
  writeFile(trash + "/in.txt", "x");
  const auto missing = moveIntoTrash(dir / "missing.txt", trash);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "The file " + dir / "missing.txt" + " does not exist.");
  EXPECT_FALSE(moveIntoTrash(trash, trash).ok());
  EXPECT_FALSE(moveIntoTrash(dir / "home", trash).ok());
  EXPECT_FALSE(moveIntoTrash(trash + "/in.txt", trash).ok());
  EXPECT_EQ(readFile(trash + "/in.txt"), "x");
}

}  // namespace
}  // namespace macsim::workspace
