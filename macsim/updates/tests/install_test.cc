// Replacing a bundle, and starting the new one once the old process has gone.
#include "macsim/updates/install.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "foundation/process.h"
#include "macsim/updates/bundle_info.h"
#include "macsim/updates/tests/fixtures.h"

namespace macsim::updates {
namespace {

using testing::FixtureApp;
using testing::Fixtures;
using vesprin_testing::eventually;
using vesprin_testing::readFile;

TEST(Install, TheNewBundleTakesThePlaceOfTheOld) {
  Fixtures fixtures;
  const std::string installed = fixtures.root() + "/Applications/Example.app";
  fixtures.makeBundle(installed, {});
  const auto staging = makeStagingDirectory(installed);
  ASSERT_TRUE(staging) << staging.error();
  EXPECT_EQ(std::filesystem::path(*staging).parent_path(), fixtures.root() + "/Applications");
  EXPECT_EQ(vesprin_testing::lstatOf(*staging).st_mode & 07777, 0700u);
  const std::string staged = *staging + "/unpacked/Example.app";
  fixtures.makeBundle(staged, FixtureApp().withVersion("1.0.1", "2"));

  ASSERT_TRUE(replaceBundle(installed, staged, *staging));
  EXPECT_EQ(readApplication(installed)->version, "1.0.1");
  EXPECT_FALSE(std::filesystem::exists(*staging));
  // Nothing else is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fixtures.root() + "/Applications"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(Install, TheOldBundleComesBackWhenTheNewOneCannotMoveIn) {
  Fixtures fixtures;
  const std::string installed = fixtures.root() + "/Applications/Example.app";
  fixtures.makeBundle(installed, {});
  const auto staging = makeStagingDirectory(installed);
  ASSERT_TRUE(staging);
  const auto replaced = replaceBundle(installed, *staging + "/unpacked/Example.app", *staging);
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().find("moving the new version"), std::string::npos) << replaced.error();
  EXPECT_EQ(readApplication(installed)->version, "1.0.0");
  EXPECT_TRUE(std::filesystem::exists(installed + "/Contents/MacOS/Example"));
}

TEST(Install, LeftoversOfEarlierUpdatesAreCleared) {
  Fixtures fixtures;
  const std::string installed = fixtures.root() + "/Example.app";
  fixtures.makeBundle(installed, {});
  const auto first = makeStagingDirectory(installed);
  const auto second = makeStagingDirectory(installed);
  ASSERT_TRUE(first && second);
  vesprin_testing::writeFile(*first + "/unpacked/Example.app/file", "x");
  vesprin_testing::writeFile(fixtures.root() + "/.Other.app.update-keep/file", "x");
  removeStaleStagingDirectories(installed);
  EXPECT_FALSE(std::filesystem::exists(*first));
  EXPECT_FALSE(std::filesystem::exists(*second));
  EXPECT_TRUE(std::filesystem::exists(installed));
  EXPECT_TRUE(std::filesystem::exists(fixtures.root() + "/.Other.app.update-keep/file"));
}

long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Install, TheRelaunchedProgramStartsDetachedOnceTheOldProcessHasGone) {
  Fixtures fixtures;
  const std::string app = fixtures.root() + "/Example.app";
  const std::string marker = fixtures.markerPath();
  const std::string exited = fixtures.root() + "/exited";
  fixtures.makeBundle(app, FixtureApp().withScript(
                               "echo \"$(date +%s%N) args=$# sid=$(cut -d' ' -f6 /proc/$$/stat)\" > '" +
                               marker + "'\n"));
  // The old process: relaunches, lingers, notes when it leaves.
  const pid_t old = ::fork();
  ASSERT_GE(old, 0);
  if (old == 0) {
    const auto status = RelaunchAfterExit().relaunch(app + "/Contents/MacOS/Example");
    ::usleep(400 * 1000);
    std::ofstream(exited) << nowNs();
    ::_exit(status ? 0 : 1);
  }
  int raw = 0;
  ASSERT_EQ(::waitpid(old, &raw, 0), old);
  ASSERT_EQ(foundation::decodeWaitStatus(raw), 0);
  ASSERT_TRUE(eventually([&] { return readFile(marker).find("args=") != std::string::npos; }));

  const std::string line = readFile(marker);
  EXPECT_GE(std::stoll(line), std::stoll(readFile(exited))) << "started before the old process left";
  EXPECT_NE(line.find(" args=0 "), std::string::npos) << line;
  const std::string session = line.substr(line.find("sid=") + 4);
  EXPECT_NE(std::stoll(session), static_cast<long long>(::getsid(0))) << "not in a session of its own";

  EXPECT_FALSE(RelaunchAfterExit().relaunch(fixtures.root() + "/missing"));
}

}  // namespace
}  // namespace macsim::updates
