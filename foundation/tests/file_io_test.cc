#include "foundation/file_io.h"
#include "foundation/testing/testing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

class FileIO : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temporary_.path().empty());
    dir = temporary_.path();
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  void write(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    vesprin_testing::writeFile(path(name), content, mode);
  }
  vesprin_testing::TempDir temporary_{"foundation-test"};
  fs::path dir;
};

TEST_F(FileIO, TrustedReadJudgesTheOpenedFile) {
  write("ok", "{}");
  write("big", std::string(65536, 'x'));
  write("limit", std::string(65535, 'x'));
  write("groupwritable", "{}", 0664);
  fs::create_symlink(path("ok"), path("link"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  fs::create_directory(path("dir"));

  const foundation::TrustRules plain{};
  EXPECT_EQ(foundation::readTrustedFile(path("ok"), plain), "{}");
  EXPECT_EQ(foundation::readTrustedFile(path("limit"), plain)->size(), 65535u);
  EXPECT_FALSE(foundation::readTrustedFile(path("big"), plain));
  EXPECT_FALSE(foundation::readTrustedFile(path("link"), plain));
  EXPECT_FALSE(foundation::readTrustedFile(path("fifo"), plain));  // and does not block
  EXPECT_FALSE(foundation::readTrustedFile(path("dir"), plain));
  EXPECT_FALSE(foundation::readTrustedFile(path("missing"), plain));

  const foundation::TrustRules strict{65535, ::geteuid(), true};
  EXPECT_TRUE(foundation::readTrustedFile(path("ok"), strict));
  EXPECT_FALSE(foundation::readTrustedFile(path("groupwritable"), strict));
  const foundation::TrustRules otherOwner{65535, ::geteuid() + 1, false};
  EXPECT_FALSE(foundation::readTrustedFile(path("ok"), otherOwner));
}

TEST_F(FileIO, FollowingReadHasALimit) {
  write("hold", " 42\n");
  fs::create_symlink(path("hold"), path("link"));
  EXPECT_EQ(foundation::readFileFollowing(path("link"), 100), " 42\n");
  EXPECT_FALSE(foundation::readFileFollowing(path("hold"), 3));
  EXPECT_FALSE(foundation::readFileFollowing(path("missing"), 100));
}

TEST_F(FileIO, WriteAtomicallySetsTheModeWhateverTheUmaskAndReplaces) {
  const mode_t old = ::umask(077);
  ASSERT_TRUE(foundation::writeAtomically("first\n", path("out.json"), 0644));
  ASSERT_TRUE(foundation::writeAtomically("second\n", path("out.json"), 0644));
  ::umask(old);
  EXPECT_EQ(vesprin_testing::readFile(path("out.json")), "second\n");
  struct stat st {};
  ASSERT_EQ(::stat(path("out.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(fs::exists(foundation::temporaryPathFor(path("out.json"))));
}

TEST_F(FileIO, WriteAtomicallyRemovesALeftoverAndNeverWritesThroughALink) {
  write("victim", "keep");
  const std::string temporary = foundation::temporaryPathFor(path("out.json"));
  fs::create_symlink(path("victim"), temporary);
  ASSERT_TRUE(foundation::writeAtomically("new\n", path("out.json"), 0600));
  EXPECT_EQ(vesprin_testing::readFile(path("victim")), "keep");
  EXPECT_EQ(vesprin_testing::readFile(path("out.json")), "new\n");
  EXPECT_FALSE(fs::is_symlink(path("out.json")));
}

TEST_F(FileIO, WriteAtomicallyFailsWhenTheDirectoryIsMissing) {
  EXPECT_FALSE(foundation::writeAtomically("x", path("missing/out.json"), 0644));
}

}  // namespace
