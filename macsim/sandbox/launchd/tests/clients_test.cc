#include <gtest/gtest.h>

#include "macsim/sandbox/launchd/launchctl.h"
#include "macsim/sandbox/launchd/macsimctl.h"
#include "macsim/sandbox/launchd/service.h"

namespace macsim::launchd {
namespace {

using foundation::Json;

TEST(LaunchctlTest, ParsesTargetsAndCommands) {
  static const struct {
    std::vector<std::string> args;
    std::optional<std::string> request;  // compact JSON
  } cases[] = {
      {{"print", "system/com.vesprin.server.supervisor"},
       R"({"domain":"system","label":"com.vesprin.server.supervisor","op":"print"})"},
      {{"bootout", "gui/501/com.vesprin.server.menu"},
       R"({"domain":"gui/501","label":"com.vesprin.server.menu","op":"bootout"})"},
      {{"kickstart", "-k", "system/a"}, R"({"domain":"system","kill":true,"label":"a","op":"kickstart"})"},
      {{"kickstart", "system/a"}, R"({"domain":"system","kill":false,"label":"a","op":"kickstart"})"},
      {{"bootstrap", "system", "/Library/LaunchDaemons/a.plist"},
       R"({"domain":"system","op":"bootstrap","path":"/Library/LaunchDaemons/a.plist"})"},
      {{}, std::nullopt},
      {{"print"}, std::nullopt},
      {{"print", "system/"}, std::nullopt},
      {{"print", "system/a/b"}, std::nullopt},
      {{"print", "gui/501"}, std::nullopt},
      {{"print", "gui/x/a"}, std::nullopt},
      {{"print", "user/501/a"}, std::nullopt},
      {{"bootout", "system/a", "extra"}, std::nullopt},
      {{"bootstrap", "gui/501", "/x.plist"}, R"({"domain":"gui/501","op":"bootstrap","path":"/x.plist"})"},
      {{"bootstrap", "gui/", "/x.plist"}, std::nullopt},
      {{"bootstrap", "user/501", "/x.plist"}, std::nullopt},
      {{"kickstart", "-x", "system/a"}, std::nullopt},
      {{"list"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto command = parseLaunchctl(c.args);
    if (!c.request) {
      EXPECT_FALSE(command.request) << (c.args.empty() ? "" : c.args[0]);
      EXPECT_NE(command.usageError.find("Usage: launchctl"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(command.request) << c.args[0];
    EXPECT_EQ(command.request->dump(), *c.request);
  }
}

TEST(LaunchctlTest, ReportsOutcomesWithLaunchctlsStatuses) {
  static const struct {
    const char* subcommand;
    const char* response;
    int status;
    const char* error;
  } cases[] = {
      {"bootout", R"({"ok":true})", 0, ""},
      {"print", R"({"ok":false,"code":"no_such_service","error":"Could not find service \"x\" in domain for system"})", 113,
       "Could not find service \"x\" in domain for system\n"},
      {"kickstart", R"({"ok":false,"code":"no_such_service","error":"Could not find service \"x\" in domain for system"})", 113,
       "Could not find service \"x\" in domain for system\n"},
      {"bootout", R"({"ok":false,"code":"no_such_process","error":"No such process"})", 3, "Boot-out failed: 3: No such process\n"},
      {"bootout", R"({"ok":false,"code":"not_permitted","error":"Operation not permitted"})", 1,
       "Boot-out failed: 1: Operation not permitted\n"},
      {"bootstrap", R"({"ok":false,"code":"already_loaded","error":"x"})", 5, "Bootstrap failed: 5: Input/output error\n"},
      {"bootstrap", R"({"ok":false,"code":"io_error","error":"x"})", 5, "Bootstrap failed: 5: Input/output error\n"},
      {"print", R"({"ok":false,"code":"bad_request","error":"odd"})", 22, "odd\n"},
  };
  for (const auto& c : cases) {
    LaunchctlCommand command;
    command.subcommand = c.subcommand;
    const auto outcome = launchctlOutcome(command, *foundation::parseObject(c.response));
    EXPECT_EQ(outcome.status, c.status) << c.response;
    EXPECT_EQ(outcome.error, c.error) << c.response;
  }

  LaunchctlCommand print;
  print.subcommand = "print";
  const auto found = launchctlOutcome(print, *foundation::parseObject(
      R"({"ok":true,"job":{"id":"system/a","state":"running","pid":42,"program":"/bin/sleep","arguments":["/bin/sleep","9"],"plist":"/L/a.plist","runs":1,"lastExitStatus":null}})"));
  EXPECT_EQ(found.status, 0);
  EXPECT_TRUE(found.output.starts_with("system/a = {\n")) << found.output;
  EXPECT_NE(found.output.find("\tstate = running\n"), std::string::npos) << found.output;
  EXPECT_NE(found.output.find("\tpid = 42\n"), std::string::npos) << found.output;
  EXPECT_NE(found.output.find("\t\t9\n"), std::string::npos) << found.output;
  EXPECT_NE(found.output.find("last exit code = (never exited)"), std::string::npos) << found.output;
}

TEST(MacsimctlTest, ParsesCommands) {
  static const struct {
    std::vector<std::string> args;
    std::optional<std::string> request;
    bool json;
  } cases[] = {
      {{"ping"}, R"({"op":"ping"})", false},
      {{"--json", "register", "/A.app", "a.plist"}, R"({"bundle":"/A.app","kind":"daemon","op":"register","plist":"a.plist"})", true},
      {{"register", "--login-item", "/A.app"}, R"({"bundle":"/A.app","kind":"loginItem","op":"register"})", false},
      {{"status", "--login-item", "/A.app", "--uid", "501", "--json"},
       R"({"bundle":"/A.app","kind":"loginItem","op":"status","uid":501})", true},
      {{"approve", "/A.app", "a.plist"}, R"({"bundle":"/A.app","kind":"daemon","op":"approve","plist":"a.plist"})", false},
      {{"grant-fda", "/H.app"}, R"({"op":"grantFullDiskAccess","path":"/H.app"})", false},
      {{"revoke-fda", "/H.app"}, R"({"op":"revokeFullDiskAccess","path":"/H.app"})", false},
      {{"list-fda"}, R"({"op":"listFullDiskAccess"})", false},
      {{"policy"}, R"({"op":"getPolicy"})", false},
      {{"policy", "wrong-password"}, R"({"op":"setPolicy","policy":"wrong-password"})", false},
      {{"jobs"}, R"({"op":"jobs"})", false},
      {{}, std::nullopt, false},
      {{"approve", "--login-item", "/A.app"}, std::nullopt, false},
      {{"register", "/A.app"}, std::nullopt, false},
      {{"status", "--login-item", "/A.app", "--uid", "x"}, std::nullopt, false},
      {{"grant-fda"}, std::nullopt, false},
      {{"frobnicate"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto command = parseMacsimctl(c.args);
    if (!c.request) {
      EXPECT_FALSE(command.request);
      EXPECT_NE(command.usageError.find("usage: macsimctl"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(command.request) << c.args[0];
    EXPECT_EQ(command.request->dump(), *c.request);
    EXPECT_EQ(command.json, c.json);
  }
}

TEST(MacsimctlTest, PrintsAnswersForPeople) {
  static const struct {
    std::vector<std::string> args;
    const char* response;
    const char* text;
  } cases[] = {
      {{"register", "/A.app", "a.plist"}, R"({"ok":true,"state":"requiresApproval"})", "requiresApproval\n"},
      {{"register", "/A.app", "a.plist"}, R"({"ok":false,"code":"not_found","state":"notFound","error":"No plist."})",
       "macsimctl: No plist. (state notFound)\n"},
      {{"policy"}, R"({"ok":true,"policy":"cancel"})", "cancel\n"},
      {{"list-fda"}, R"({"ok":true,"bundles":["/A.app","/B.app"]})", "/A.app\n/B.app\n"},
      {{"jobs"}, R"({"ok":true,"jobs":[{"id":"system/a","state":"running","pid":7,"lastExitStatus":null,"runs":1,"fullDiskAccess":true}]})",
       "ID\tSTATE\tPID\tLAST EXIT\tRUNS\tFULL DISK ACCESS\nsystem/a\trunning\t7\t-\t1\tyes\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(macsimctlText(parseMacsimctl(c.args), *foundation::parseObject(c.response)), c.text) << c.response;
}

TEST(ServiceArgumentsTest, RootPrefixesFixedPathsOnlyWhenGiven) {
  const auto shipped = parseServiceArguments({});
  ASSERT_TRUE(shipped.options);
  EXPECT_EQ(shipped.options->paths.socketPath(), "/private/var/run/macsim/launchd.sock");
  EXPECT_EQ(shipped.options->paths.policyFile(), "/private/var/db/macsim/authorization-policy");
  EXPECT_EQ(shipped.options->paths.daemonsDirectory(), "/Library/LaunchDaemons");
  EXPECT_EQ(shipped.options->consoleUser, 501u);

  const auto test = parseServiceArguments({"--root", "/tmp/t/", "--console-uid", "600", "--rescan-seconds", "1"});
  ASSERT_TRUE(test.options) << test.error;
  EXPECT_EQ(test.options->paths.grantsFile(), "/tmp/t/private/var/db/macsim/fda-grants.json");
  EXPECT_EQ(test.options->consoleUser, 600u);
  EXPECT_EQ(test.options->rescanSeconds, 1);

  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--root"}, {"--root", "relative"}, {"--root", "/a/../b"}, {"--console-uid", "-1"},
           {"--rescan-seconds", "0"}, {"--verbose"}})
    EXPECT_FALSE(parseServiceArguments(bad).options) << bad[0];
}

}  // namespace
}  // namespace macsim::launchd
