#include "macsim/sandbox/cli.h"

#include <gtest/gtest.h>

namespace macsim {
namespace {

ParseResult parse(std::vector<std::string> args) { return parseCommandLine(args, "/img"); }

TEST(MacsimCommandLine, UsageErrors) {
  static const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{}, "missing command"},
      {{"frobnicate", "d"}, "unknown command: frobnicate"},
      {{"create"}, "create needs DIR"},
      {{"create", "a", "b"}, "unexpected argument: b"},
      {{"create", "d", "--app"}, "option --app needs a value"},
      {{"create", "d", "--bogus"}, "unknown option: --bogus"},
      {{"create", "d", "--password-file"}, "option --password-file needs a value"},
      {{"create", "d", "--password-file", ""}, "option --password-file needs a value"},
      {{"start", "d", "--timeout", "0"}, "--timeout needs whole seconds from 1 to 3600"},
      {{"start", "d", "--timeout", "5s"}, "--timeout needs whole seconds from 1 to 3600"},
      {{"run", "d"}, "run needs -- PROGRAM [ARGS…]"},
      {{"run", "d", "--"}, "run needs -- PROGRAM [ARGS…]"},
      {{"run", "--", "id"}, "run needs DIR"},
      {{"run", "d", "--env", "NOEQUALS", "--", "id"}, "--env needs NAME=VALUE, not: NOEQUALS"},
      {{"run", "d", "--env", "=v", "--", "id"}, "--env needs NAME=VALUE, not: =v"},
      {{"run", "d", "--env", "1A=v", "--", "id"}, "--env needs NAME=VALUE, not: 1A=v"},
      {{"run", "d", "--cwd", "rel", "--", "id"}, "--cwd needs an absolute path"},
      {{"run", "d", "--user", "", "--", "id"}, "--user needs a name"},
      {{"stop"}, "stop needs DIR"},
      {{"destroy", "d", "e"}, "unexpected argument: e"},
      {{"stop", ""}, "DIR must not be empty"},
  };
  for (const auto& c : cases) {
    const ParseResult result = parse(c.args);
    EXPECT_FALSE(result.command) << c.error;
    EXPECT_EQ(result.error, c.error);
  }
}

TEST(MacsimCommandLine, CreateTakesImageAndApps) {
  const auto plain = parse({"create", "/tmp/mac"});
  ASSERT_TRUE(plain.command);
  const auto& c = std::get<CreateCommand>(*plain.command);
  EXPECT_EQ(c.dir, "/tmp/mac");
  EXPECT_EQ(c.image, "/img");
  EXPECT_TRUE(c.apps.empty());
  EXPECT_FALSE(c.passwordFile);

  const auto full = parse({"create", "--app", "/a/One.app", "/tmp/mac", "--image", "/other",
                           "--app", "/b/Two.app", "--password-file", "/secret/pw"});
  ASSERT_TRUE(full.command);
  const auto& f = std::get<CreateCommand>(*full.command);
  EXPECT_EQ(f.dir, "/tmp/mac");
  EXPECT_EQ(f.image, "/other");
  EXPECT_EQ(f.apps, (std::vector<std::string>{"/a/One.app", "/b/Two.app"}));
  EXPECT_EQ(f.passwordFile, "/secret/pw");
}

TEST(MacsimCommandLine, RunKeepsEverythingAfterTheSeparator) {
  const auto result = parse({"run", "/tmp/mac", "--user", "alex", "--env", "A=1", "--env",
                             "B=x=y", "--cwd", "/Users/alex", "--", "/bin/sh", "-c", "--user",
                             "--"});
  ASSERT_TRUE(result.command);
  const auto& r = std::get<RunCommand>(*result.command);
  EXPECT_EQ(r.dir, "/tmp/mac");
  EXPECT_EQ(r.user, "alex");
  EXPECT_EQ(r.environment, (std::vector<std::string>{"A=1", "B=x=y"}));
  EXPECT_EQ(r.cwd, "/Users/alex");
  EXPECT_EQ(r.argv, (std::vector<std::string>{"/bin/sh", "-c", "--user", "--"}));

  const auto plain = parse({"run", "d", "--", "id"});
  ASSERT_TRUE(plain.command);
  EXPECT_EQ(std::get<RunCommand>(*plain.command).user, "root");
  EXPECT_FALSE(std::get<RunCommand>(*plain.command).cwd);
}

TEST(MacsimCommandLine, StartStopDestroy) {
  const auto start = parse({"start", "d", "--timeout", "7"});
  ASSERT_TRUE(start.command);
  EXPECT_EQ(std::get<StartCommand>(*start.command).timeoutSeconds, 7);
  const auto stop = parse({"stop", "d"});
  ASSERT_TRUE(stop.command);
  EXPECT_EQ(std::get<StopCommand>(*stop.command).dir, "d");
  const auto destroy = parse({"destroy", "d"});
  ASSERT_TRUE(destroy.command);
  EXPECT_EQ(std::get<DestroyCommand>(*destroy.command).dir, "d");
}

}  // namespace
}  // namespace macsim
