#include "macsim/sandbox/cli.h"

#include <gtest/gtest.h>

namespace macsim {
namespace {

foundation::Result<Command> parse(std::vector<std::string> args) { return parseCommandLine(args, "/img"); }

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
      {{"create", "d", "--owner-password-file"}, "option --owner-password-file needs a value"},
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
      {{"address"}, "address needs DIR"},
      {{"address", "d", "--json"}, "unknown option: --json"},
      {{"create", "d", "--os-version"}, "option --os-version needs a value"},
  };
  for (const auto& c : cases) {
    const auto result = parse(c.args);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  for (const char* version : {"15", "15.0.0.1", "16.0", "x.y", "15.0 "}) {
    const auto result = parse({"create", "d", "--os-version", version});
    ASSERT_FALSE(result) << version;
    EXPECT_EQ(result.error(),
              std::string("--os-version needs a macOS version such as 15.0, 14.6.1 or 27.3, not: ") + version);
  }
}

TEST(MacsimCommandLine, CreateTakesImageAndApps) {
  const auto plain = parse({"create", "/tmp/mac"});
  ASSERT_TRUE(plain);
  const auto& c = std::get<CreateCommand>(*plain);
  EXPECT_EQ(c.dir, "/tmp/mac");
  EXPECT_EQ(c.image, "/img");
  EXPECT_TRUE(c.apps.empty());
  EXPECT_FALSE(c.passwordFile);
  EXPECT_FALSE(c.ownerPasswordFile);
  EXPECT_EQ(c.osVersion, "15.0");

  const auto full = parse({"create", "--app", "/a/One.app", "/tmp/mac", "--image", "/other",
                           "--app", "/b/Two.app", "--password-file", "/secret/pw", "--os-version",
                           "27.3", "--owner-password-file", "/secret/owner"});
  ASSERT_TRUE(full);
  const auto& f = std::get<CreateCommand>(*full);
  EXPECT_EQ(f.dir, "/tmp/mac");
  EXPECT_EQ(f.image, "/other");
  EXPECT_EQ(f.apps, (std::vector<std::string>{"/a/One.app", "/b/Two.app"}));
  EXPECT_EQ(f.passwordFile, "/secret/pw");
  EXPECT_EQ(f.ownerPasswordFile, "/secret/owner");
  EXPECT_EQ(f.osVersion, "27.3");
}

TEST(MacsimCommandLine, RunKeepsEverythingAfterTheSeparator) {
  const auto result = parse({"run", "/tmp/mac", "--user", "alex", "--env", "A=1", "--env",
                             "B=x=y", "--cwd", "/Users/alex", "--", "/bin/sh", "-c", "--user",
                             "--"});
  ASSERT_TRUE(result);
  const auto& r = std::get<RunCommand>(*result);
  EXPECT_EQ(r.dir, "/tmp/mac");
  EXPECT_EQ(r.user, "alex");
  EXPECT_EQ(r.environment, (std::vector<std::string>{"A=1", "B=x=y"}));
  EXPECT_EQ(r.cwd, "/Users/alex");
  EXPECT_EQ(r.argv, (std::vector<std::string>{"/bin/sh", "-c", "--user", "--"}));

  const auto plain = parse({"run", "d", "--", "id"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::get<RunCommand>(*plain).user, "root");
  EXPECT_FALSE(std::get<RunCommand>(*plain).cwd);
}

TEST(MacsimCommandLine, StartStopDestroyAddress) {
  const auto start = parse({"start", "d", "--timeout", "7"});
  ASSERT_TRUE(start);
  EXPECT_EQ(std::get<StartCommand>(*start).timeoutSeconds, 7);
  const auto stop = parse({"stop", "d"});
  ASSERT_TRUE(stop);
  EXPECT_EQ(std::get<StopCommand>(*stop).dir, "d");
  const auto destroy = parse({"destroy", "d"});
  ASSERT_TRUE(destroy);
  EXPECT_EQ(std::get<DestroyCommand>(*destroy).dir, "d");
  const auto address = parse({"address", "d"});
  ASSERT_TRUE(address);
  EXPECT_EQ(std::get<AddressCommand>(*address).dir, "d");
}

}  // namespace
}  // namespace macsim
