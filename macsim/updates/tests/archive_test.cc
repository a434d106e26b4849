#include "macsim/updates/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "foundation/testing/testing.h"
#include "macsim/updates/tests/fixtures.h"

namespace macsim::updates {
namespace {

using vesprin_testing::TempDir;
using vesprin_testing::lstatOf;
using vesprin_testing::readFile;
using vesprin_testing::writeFile;
using testing::Entry;
using testing::writeArchive;

TEST(Archive, ABundleComesBackWithItsModesAndLinks) {
  TempDir dir;
  const std::string app = dir / "source/Example.app";
  writeFile(app + "/Contents/MacOS/Example", "#!/bin/sh\n", 0755);
  writeFile(app + "/Contents/Resources/data.txt", "data", 0640);
  writeFile(app + "/Contents/Resources/Sub.app/Contents/Info.plist", "<plist/>");
  ::symlink("data.txt", (app + "/Contents/Resources/current").c_str());
  ::symlink("../Resources/data.txt", (app + "/Contents/MacOS/data").c_str());
  vesprin_testing::makeDirectories(app + "/Contents/Empty", 0750);
  ::chmod((app + "/Contents/Resources").c_str(), 0555);
  ASSERT_TRUE(createBundleArchive(app, dir / "a.tar.gz"));
  ::chmod((app + "/Contents/Resources").c_str(), 0755);

  ASSERT_EQ(::mkdir((dir / "out").c_str(), 0700), 0);
  const auto name = extractBundleArchive(dir / "a.tar.gz", dir / "out");
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, "Example.app");
  const std::string out = dir / "out/Example.app";
  EXPECT_EQ(lstatOf(out + "/Contents/MacOS/Example").st_mode & 07777, 0755u);
  EXPECT_EQ(lstatOf(out + "/Contents/Resources/data.txt").st_mode & 07777, 0640u);
  EXPECT_EQ(lstatOf(out + "/Contents/Empty").st_mode & 07777, 0750u);
  EXPECT_EQ(lstatOf(out + "/Contents/Resources").st_mode & 07777, 0555u);
  EXPECT_EQ(readFile(out + "/Contents/Resources/current"), "data");
  EXPECT_EQ(std::filesystem::read_symlink(out + "/Contents/MacOS/data"), "../Resources/data.txt");
  EXPECT_EQ(readFile(out + "/Contents/Resources/Sub.app/Contents/Info.plist"), "<plist/>");
  ::chmod((out + "/Contents/Resources").c_str(), 0755);
}

TEST(Archive, RefusesWhatWouldLandOutsideTheBundle) {
  const Entry dir{"X.app/", AE_IFDIR, 0755, ""};
  const Entry contents{"X.app/Contents/", AE_IFDIR, 0755, ""};
  static const struct {
    const char* name;
    std::vector<Entry> entries;
    const char* message;
  } cases[] = {
      {"parent directory", {dir, {"X.app/../evil", AE_IFREG, 0644, "x"}}, "a path outside the bundle"},
      {"absolute", {{"/tmp/X.app/evil", AE_IFREG, 0644, "x"}}, "a path outside the bundle"},
      {"no bundle at the top", {{"evil.sh", AE_IFREG, 0755, "x"}}, "not inside a .app directory"},
      {"a second top-level entry", {dir, {"Y.app/", AE_IFDIR, 0755, ""}}, "outside the bundle X.app"},
      {"absolute link", {dir, contents, {"X.app/Contents/l", AE_IFLNK, 0777, "/etc"}}, "leads out of the bundle"},
      {"link climbing out", {dir, contents, {"X.app/Contents/l", AE_IFLNK, 0777, "../../x"}}, "leads out of the bundle"},
      {"link climbing after a name", {dir, contents, {"X.app/Contents/l", AE_IFLNK, 0777, "up/../.."}}, "leads out of the bundle"},
      {"write through a link", {dir, {"X.app/l", AE_IFLNK, 0777, "Contents"}, {"X.app/l/f", AE_IFREG, 0644, "x"}}, "through a link"},
      {"hard link", {dir, {"X.app/a", AE_IFREG, 0644, "x"}, {"X.app/b", AE_IFREG, 0644, "", "X.app/a"}}, "a hard link"},
      {"fifo", {dir, {"X.app/p", AE_IFIFO, 0644, ""}}, "neither file, directory nor link"},
      {"device", {dir, {"X.app/d", AE_IFCHR, 0644, ""}}, "neither file, directory nor link"},
      {"duplicate file", {dir, {"X.app/a", AE_IFREG, 0644, "1"}, {"X.app/a", AE_IFREG, 0644, "2"}}, "create"},
      {"file replaced by a link", {dir, {"X.app/a", AE_IFREG, 0644, "1"}, {"X.app/a", AE_IFLNK, 0777, "b"}}, "symlink"},
      {"empty", {}, "the archive is empty"},
  };
  for (const auto& c : cases) {
    TempDir temp;
    writeArchive(temp / "a.tar.gz", c.entries);
    ASSERT_EQ(::mkdir((temp / "out").c_str(), 0700), 0);
    const auto name = extractBundleArchive(temp / "a.tar.gz", temp / "out");
    ASSERT_FALSE(name) << c.name;
    EXPECT_NE(name.error().find(c.message), std::string::npos) << c.name << ": " << name.error();
    EXPECT_FALSE(std::filesystem::exists(temp / "evil")) << c.name;
  }
}

TEST(Archive, DropsSetIdBitsAndRefusesOtherFormats) {
  TempDir temp;
  writeArchive(temp / "a.tar.gz", {{"X.app/tool", AE_IFREG, 04755, "x"}});
  ASSERT_EQ(::mkdir((temp / "out").c_str(), 0700), 0);
  ASSERT_TRUE(extractBundleArchive(temp / "a.tar.gz", temp / "out"));
  EXPECT_EQ(lstatOf(temp / "out/X.app/tool").st_mode & 07777, 0755u);
  EXPECT_EQ(lstatOf(temp / "out/X.app").st_mode & 07777, 0755u);

  writeFile(temp / "b.tar.gz", "PK\x03\x04 not a tar at all");
  ASSERT_EQ(::mkdir((temp / "out2").c_str(), 0700), 0);
  EXPECT_FALSE(extractBundleArchive(temp / "b.tar.gz", temp / "out2"));
}

}  // namespace
}  // namespace macsim::updates
