#include "foundation/process.h"

#include <signal.h>

#include <cstdio>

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
