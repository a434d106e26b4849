// What every component's tests share: a temporary directory removed with everything in it,
// whole-file helpers, a wait for a condition, and the fixture for tests that need root.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vesprin_testing {

class TempDir {
 public:
  // Under /tmp, named after `prefix`; path() is empty when it could not be made.
  explicit TempDir(const std::string& prefix = "vesprin-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Writes `content` to `path` and gives it `mode`; missing parents are made with mode 0755,
// whatever the umask.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);

// Makes `path` and its missing parents, each with exactly `mode` (not the umask's).
void makeDirectories(const std::string& path, mode_t mode = 0755);

// The whole content of `path`; empty when it cannot be read.
std::string readFile(const std::string& path);

// lstat of `path`; all zero when there is nothing there.
struct stat lstatOf(const std::string& path);

// Polls `condition` every 20 ms until it holds (true) or `timeoutMs` has passed (false).
bool eventually(const std::function<bool()>& condition, int timeoutMs = 8000);

// Tests that change owners, mount or switch users: skipped, saying why, unless run as root.
class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: " << whyRoot();
  }
  // Why this fixture's tests need root, for the skip message.
  virtual std::string whyRoot() const { return "it changes owners"; }
};

}  // namespace vesprin_testing
