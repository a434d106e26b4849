#include "foundation/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

using foundation::OutputCapture;
using foundation::runProcess;

namespace {
const std::vector<std::string> env{"PATH=/usr/bin:/bin", "ONLY=this"};
}

TEST(RunProcess, SeparateStreams) {
  auto r = runProcess("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, env, OutputCapture::Separate);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.error, "err\n");
}

TEST(RunProcess, CombinedStreamsInterleaveInOrder) {
  auto r = runProcess("/bin/sh", {"-c", "echo a; echo b >&2; echo c"}, env, OutputCapture::Combined);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "a\nb\nc\n");
  EXPECT_EQ(r.error, "");
}

TEST(RunProcess, ExactEnvironmentAndNoSearchPath) {
  auto r = runProcess("/usr/bin/env", {}, env, OutputCapture::Separate);
  EXPECT_EQ(r.output, "PATH=/usr/bin:/bin\nONLY=this\n");
  auto notFound = runProcess("env", {}, env, OutputCapture::Separate);
  EXPECT_EQ(notFound.status, -1);
  EXPECT_EQ(notFound.error, "spawn_failed");
}

TEST(RunProcess, SpawnFailureIsAValue) {
  auto separate = runProcess("/nonexistent/tool", {}, env, OutputCapture::Separate);
  EXPECT_EQ(separate.status, -1);
  EXPECT_EQ(separate.output, "");
  EXPECT_EQ(separate.error, "spawn_failed");
  auto combined = runProcess("/nonexistent/tool", {}, env, OutputCapture::Combined);
  EXPECT_EQ(combined.status, -1);
  EXPECT_EQ(combined.output, "spawn_failed");
}

TEST(RunProcess, SignalIsNonZeroAndBadBytesAreReplaced) {
  auto killed = runProcess("/bin/sh", {"-c", "kill -9 $$"}, env, OutputCapture::Combined);
  EXPECT_EQ(killed.status, 128 + 9);
  auto bad = runProcess("/usr/bin/printf", {"a\\377b"}, env, OutputCapture::Combined);
  EXPECT_EQ(bad.output, "a\xEF\xBF\xBD" "b");
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto r = runProcess("/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}, env,
                      OutputCapture::Separate);
  EXPECT_EQ(r.output.size(), 300000u);
  EXPECT_EQ(r.error.size(), 300000u);
}

TEST(RunProcess, InputReachesStandardInput) {
  const std::string code = "ABCD-1234\n";
  auto r = runProcess("/bin/cat", {}, env, OutputCapture::Separate, &code);
  EXPECT_EQ(r.output, code);
  auto none = runProcess("/bin/cat", {}, env, OutputCapture::Separate);
  EXPECT_EQ(none.output, "");
}

// The daemons ignore SIGPIPE; their children must not inherit that, nor a blocked signal.
TEST(RunProcess, ChildStartsWithDefaultSignalHandlingWhateverTheCallerSet) {
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t blocked, mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &mask);
  const auto r = runProcess("/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, env,
                            OutputCapture::Separate);
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  // Bit N - 1 stands for signal N. The C library keeps its own signals above 31 to itself.
  unsigned long long blockedMask = ~0ull, ignoredMask = ~0ull;
  ASSERT_EQ(std::sscanf(r.output.c_str(), "SigBlk: %llx SigIgn: %llx", &blockedMask, &ignoredMask), 2)
      << r.output;
  EXPECT_EQ(blockedMask, 0u);
  EXPECT_EQ(ignoredMask & 0x7fffffffull, 0u) << r.output;
}

TEST(RunProcess, LimitsBoundTheChild) {
  foundation::ProcessLimits limits;
  limits.timeoutMs = 300;
  // A child past its deadline is killed and what it wrote counts; its streams are not waited
  // for, which a process it left behind still holds.
  const auto slow = runProcess("/bin/sh", {"-c", "sleep 30 & echo $!; exec sleep 30"}, env, OutputCapture::Separate,
                               nullptr, limits);
  EXPECT_EQ(slow.status, 128 + SIGKILL);
  const pid_t leftBehind = std::atoi(slow.output.c_str());
  ASSERT_GT(leftBehind, 0) << slow.output;
  EXPECT_EQ(::kill(leftBehind, 0), 0) << "the runner waited for the streams to close";
  ::kill(leftBehind, SIGKILL);
  const auto quick = runProcess("/bin/sh", {"-c", "echo done"}, env, OutputCapture::Separate, nullptr, limits);
  EXPECT_EQ(quick.status, 0);
  EXPECT_EQ(quick.output, "done\n");

  foundation::ProcessLimits capped;
  capped.maxCaptured = 1000;
  const auto big = runProcess("/bin/sh", {"-c", "head -c 300000 /dev/zero; echo tail >&2"}, env,
                              OutputCapture::Separate, nullptr, capped);
  EXPECT_EQ(big.status, 0);
  EXPECT_EQ(big.output.size(), 1000u);
  EXPECT_EQ(big.error, "tail\n");
}

TEST(RunProcess, OnlyTheStandardDescriptorsWhenAsked) {
  const int inherited = ::dup(1);  // no close-on-exec
  ASSERT_GE(inherited, 3);
  const std::string probe = "test -e /proc/self/fd/" + std::to_string(inherited) + " && echo open || echo closed";
  EXPECT_EQ(runProcess("/bin/sh", {"-c", probe}, env, OutputCapture::Separate).output, "open\n");
  foundation::ProcessLimits limits;
  limits.onlyStandardDescriptors = true;
  EXPECT_EQ(runProcess("/bin/sh", {"-c", probe}, env, OutputCapture::Separate, nullptr, limits).output, "closed\n");
  ::close(inherited);
}

// Polls `done` for up to ten seconds.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    ::usleep(10000);
  }
  return false;
}

std::string fileText(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return "";
  std::string text;
  char buffer[256];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

TEST(StartDetached, TheProgramOutlivesNoOneAndIsNobodysChild) {
  char dir[] = "/tmp/foundation-detached-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string out = std::string(dir) + "/out";
  foundation::DetachedStart start;
  start.program = "/bin/sh";
  start.arguments = {"-c", "echo \"$PPID $ONLY $(pwd)\""};
  start.environment = env;
  start.standardOutput = out;
  start.workingDirectory = "/";
  const auto pid = foundation::startDetached(start);
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_TRUE(eventually([&] { return !fileText(out).empty(); }));
  const std::string text = fileText(out);
  EXPECT_EQ(text.find(std::to_string(::getpid()) + " "), std::string::npos) << text;
  EXPECT_NE(text.find(" this /\n"), std::string::npos) << text;

  start.program = "/nonexistent/tool";
  const auto missing = foundation::startDetached(start);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("cannot run /nonexistent/tool: ", 0), 0u) << missing.error();
  start.program = "/bin/true";
  start.standardOutput = std::string(dir) + "/no/such/dir/out";
  const auto unopenable = foundation::startDetached(start);
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error().rfind("cannot open " + *start.standardOutput + ": ", 0), 0u) << unopenable.error();
  start.program = "bin/true";
  EXPECT_FALSE(foundation::startDetached(start));
  std::filesystem::remove_all(dir);
}

TEST(StartDetached, AProgramForAfterTheStarterWaitsForItsEnd) {
  char dir[] = "/tmp/foundation-detached-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string marker = std::string(dir) + "/ran";
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    // A starter that lives until the test lets it go.
    ::close(hold[1]);
    foundation::DetachedStart start;
    start.program = "/usr/bin/touch";
    start.arguments = {marker};
    start.environment = env;
    start.afterStarterEndsSeconds = 60;
    const bool started = static_cast<bool>(foundation::startDetached(start));
    char byte;
    (void)!::read(hold[0], &byte, 1);
    ::_exit(started ? 0 : 1);
  }
  ::close(hold[0]);
  ::usleep(300000);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "ran while its starter still lived";
  ::close(hold[1]);
  int raw = 0;
  ASSERT_EQ(::waitpid(starter, &raw, 0), starter);
  EXPECT_EQ(foundation::decodeWaitStatus(raw), 0);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  std::filesystem::remove_all(dir);
}
