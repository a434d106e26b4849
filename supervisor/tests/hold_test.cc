#include "supervisor/hold.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "supervisor/tests/supervisor_root.h"

namespace supervisor_test {
namespace {

TEST(HolderProcess, OnlyASigned32BitNumberFromTwoUpNamesAProcess) {
  const struct {
    const char* content;
    std::optional<pid_t> holder;
  } cases[] = {
      {"4321\n", 4321},
      {" \t\r\n+4321 \n\n", 4321},
      {"2147483647", 2147483647},
      {"2", 2},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {"43 21", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"0x10", std::nullopt},
      {"1", std::nullopt},
      {"0", std::nullopt},
      {"-7", std::nullopt},
      {"2147483648", std::nullopt},
      {"4294967297", std::nullopt},
      {"-2147483649", std::nullopt},
      {"\xFF" "4321", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(supervisor::holderProcess(c.content), c.holder) << '"' << c.content << '"';
}

using Hold = SupervisorRoot;

TEST_F(Hold, UnparsableOrUnreadableHoldFiles) {
  auto c = context();
  fs::create_directories(app);
  const std::string hold = c.paths.holdFile;

  EXPECT_FALSE(supervisor::holdActive(c)) << "no hold file";
  for (const char* content : {"", "abc", "1", "4294967296"}) {
    writeFile(hold, content);
    EXPECT_TRUE(supervisor::holdActive(c)) << '"' << content << '"';
    EXPECT_TRUE(fs::exists(hold));
  }
  writeFile(hold, std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(supervisor::holdActive(c)) << "live holder";
  // Too long to be a process id: not read to the end, and it holds.
  writeFile(hold, std::string(1 << 20, '7'));
  EXPECT_TRUE(supervisor::holdActive(c)) << "huge file";
  // Followed like any file, but a FIFO without a writer must not block.
  fs::remove(hold);
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
  fs::create_symlink(root / "fifo", hold);
  EXPECT_TRUE(supervisor::holdActive(c)) << "FIFO: reads as empty";
  fs::remove(hold);
  fs::create_directory(hold);
  EXPECT_FALSE(supervisor::holdActive(c)) << "directory";
}

// The supervisor waits on a real process named in the hold file, polling through its sleep,
// and goes on when the holder exits or the hold file disappears.
TEST_F(Hold, LiveHolderHoldsTheStartUntilReleased) {
  const struct {
    const char* name;
    bool holderExits;
  } cases[] = {{"holder exits", true}, {"hold file removed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app);
    fs::remove_all(logs);
    fs::remove(root / "sleeps");
    writeBundle("1.0.0", "5");
    installDaemon("1.0.0+5");

    const pid_t holder = ::fork();
    if (holder == 0) {
      for (;;) ::pause();
    }
    writeFile(app / "hold", std::to_string(holder) + "\n");
    const std::string sleeps = (root / "sleeps").string();
    const pid_t supervisorPid = spawn(027, [&](supervisor::Context& context) {
      context.sleep = [sleeps](unsigned seconds) {
        std::ofstream(sleeps, std::ios::app) << seconds << "\n";
        ::usleep(10000);
      };
    });

    // Wait for a few polls, with a generous bound.
    for (int i = 0; i < 1000 && this->sleeps().size() < 3 * 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(this->sleeps().size(), 3u * 2);
    EXPECT_EQ(readFile(app / "held"), std::to_string(supervisorPid) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat((app / "held").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(log(), "{\"event\":\"held\",\"source\":\"launcher\"}\n");

    if (c.holderExits) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    } else {
      fs::remove(app / "hold");
    }
    EXPECT_EQ(finish(supervisorPid), 0);
    if (!c.holderExits) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }

    const std::string released =
        c.holderExits ? "{\"event\":\"hold_released\",\"reason\":\"holder_gone\",\"source\":\"launcher\"}\n" : "";
    EXPECT_EQ(log(), "{\"event\":\"held\",\"source\":\"launcher\"}\n" + released +
                         "isolation okdaemon started\n");
    EXPECT_FALSE(fs::exists(app / "held"));
    EXPECT_FALSE(fs::exists(app / "hold"));
    const std::string polls = this->sleeps();
    std::string everyTwoSeconds;
    for (std::size_t i = 0; i < polls.size() / 2; ++i) everyTwoSeconds += "2\n";
    EXPECT_EQ(polls, everyTwoSeconds);
  }
}

}  // namespace
}  // namespace supervisor_test
