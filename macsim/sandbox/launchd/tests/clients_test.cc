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
    std::vector<std::string> requests;  // compact JSON; none for a usage error
  } cases[] = {
      {{"print", "system/com.vesprin.server.supervisor"},
       {R"({"domain":"system","label":"com.vesprin.server.supervisor","op":"print"})"}},
      {{"bootout", "gui/501/com.vesprin.server.menu"},
       {R"({"domain":"gui/501","label":"com.vesprin.server.menu","op":"bootout"})"}},
      {{"bootout", "system", "/L/a.plist", "/L/b.plist"},
       {R"({"domain":"system","op":"bootout","path":"/L/a.plist"})", R"({"domain":"system","op":"bootout","path":"/L/b.plist"})"}},
      {{"kickstart", "-k", "system/a"}, {R"({"domain":"system","kill":true,"label":"a","op":"kickstart"})"}},
      {{"kickstart", "system/a"}, {R"({"domain":"system","kill":false,"label":"a","op":"kickstart"})"}},
      {{"bootstrap", "system", "/Library/LaunchDaemons/a.plist"},
       {R"({"domain":"system","op":"bootstrap","path":"/Library/LaunchDaemons/a.plist"})"}},
      {{"bootstrap", "gui/501", "/x.plist", "/y"},
       {R"({"domain":"gui/501","op":"bootstrap","path":"/x.plist"})", R"({"domain":"gui/501","op":"bootstrap","path":"/y"})"}},
      {{}, {}},
      {{"print"}, {}},
      {{"print", "system/"}, {}},
      {{"print", "system/a/b"}, {}},
      {{"print", "gui/501"}, {}},
      {{"print", "gui/x/a"}, {}},
      {{"print", "user/501/a"}, {}},
      {{"bootout", "system"}, {}},
      {{"bootout", "user/501", "/x.plist"}, {}},
      {{"bootstrap", "system"}, {}},
      {{"bootstrap", "gui/", "/x.plist"}, {}},
      {{"bootstrap", "user/501", "/x.plist"}, {}},
      {{"kickstart", "-x", "system/a"}, {}},
      {{"list"}, {}},
  };
  for (const auto& c : cases) {
    const auto command = parseLaunchctl(c.args);
    std::vector<std::string> requests;
    for (const auto& request : command.requests) requests.push_back(request.dump());
    EXPECT_EQ(requests, c.requests) << (c.args.empty() ? "" : c.args[0]);
    if (c.requests.empty()) {
      EXPECT_NE(command.usageError.find("Usage: launchctl"), std::string::npos);
    }
  }
}

// Each row: a refusal of the service, and what launchctl says and exits with, as on macOS.
TEST(LaunchctlTest, RefusalsWithLaunchctlsMessagesAndStatuses) {
  const std::string hint = "Try re-running the command as root for richer errors.\n";
  static const struct {
    std::vector<std::string> args;
    std::vector<const char*> responses;
    bool root;
    int status;
    std::string error;
  } cases[] = {
      {{"bootout", "system/x"}, {R"({"ok":true})"}, true, 0, ""},
      {{"print", "system/x"}, {R"({"ok":false,"code":"no_such_service","error":"Could not find service \"x\" in domain for system"})"},
       true, 113, "Could not find service \"x\" in domain for system\n"},
      {{"kickstart", "gui/501/x"},
       {R"({"ok":false,"code":"no_such_service","error":"Could not find service \"x\" in domain for user gui: 501"})"}, false,
       113, "Could not find service \"x\" in domain for user gui: 501\n"},
      {{"kickstart", "system/x"}, {R"({"ok":false,"code":"not_permitted","error":"Operation not permitted"})"}, false, 1,
       "Could not kickstart service \"x\": 1: Operation not permitted\n"},
      {{"bootout", "system/x"}, {R"({"ok":false,"code":"no_such_process","error":"No such process"})"}, true, 3,
       "Boot-out failed: 3: No such process\n"},
      {{"bootout", "system/x"}, {R"({"ok":false,"code":"not_permitted","error":"Operation not permitted"})"}, false, 1,
       "Boot-out failed: 1: Operation not permitted\n"},
      {{"bootout", "system", "/L/x.plist"}, {R"({"ok":false,"code":"io_error","error":"system/x is not loaded"})"}, true, 5,
       "Boot-out failed: 5: Input/output error\n"},
      {{"bootstrap", "system", "/L/x.plist"}, {R"({"ok":false,"code":"already_loaded","error":"x"})"}, true, 5,
       "Bootstrap failed: 5: Input/output error\n"},
      {{"bootstrap", "gui/501", "/L/x.plist"}, {R"({"ok":false,"code":"io_error","error":"x"})"}, false, 5,
       "Bootstrap failed: 5: Input/output error\n" + hint},
      {{"bootstrap", "system", "/L/x.plist"}, {R"({"ok":false,"code":"no_such_file","error":"x"})"}, true, 2,
       "Bootstrap failed: 2: No such file or directory\n"},
      {{"bootstrap", "system", "/L/x.plist"}, {R"({"ok":false,"code":"not_permitted","error":"x"})"}, false, 1,
       "Bootstrap failed: 1: Operation not permitted\n"},
      {{"bootstrap", "system", "/L/a.plist", "/L/b.plist"},
       {R"({"ok":true,"job":{}})", R"({"ok":false,"code":"no_such_file","error":"x"})"}, true, 5,
       "/L/b.plist: No such file or directory\nBootstrap failed: 5: Input/output error\n"},
      {{"bootstrap", "system", "/L"},
       {R"({"ok":false,"code":"io_error","error":"x","jobs":[],"failures":[{"path":"/L/a.plist","code":"io_error","error":"x"},{"path":"/L/b.plist","code":"already_loaded","error":"y"}]})"},
       true, 5, "/L/a.plist: Input/output error\n/L/b.plist: Input/output error\nBootstrap failed: 5: Input/output error\n"},
      {{"print", "system/x"}, {R"({"ok":false,"code":"bad_request","error":"odd"})"}, true, 22, "odd\n"},
  };
  for (const auto& c : cases) {
    std::vector<foundation::Json> responses;
    for (const char* response : c.responses) responses.push_back(*foundation::parseObject(response));
    const auto outcome = launchctlOutcome(parseLaunchctl(c.args), responses, c.root);
    EXPECT_EQ(outcome.status, c.status) << c.args[0] << " " << c.responses[0];
    EXPECT_EQ(outcome.error, c.error) << c.args[0] << " " << c.responses[0];
  }

  const auto found = launchctlOutcome(parseLaunchctl({"print", "system/a"}), {*foundation::parseObject(
      R"({"ok":true,"job":{"id":"system/a","state":"running","pid":42,"program":"/bin/sleep","arguments":["/bin/sleep","9"],"plist":"/L/a.plist","runs":1,"lastExitStatus":null}})")},
      true);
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
      {{"remove-fda", "/H.app"}, R"({"op":"removeFullDiskAccess","path":"/H.app"})", false},
      {{"unregister", "--wait", "/A.app", "a.plist"},
       R"({"bundle":"/A.app","kind":"daemon","op":"unregister","plist":"a.plist","wait":true})", false},
      {{"unregister", "--wait", "--login-item", "/A.app"}, std::nullopt, false},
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
      {{"list-fda"}, R"({"ok":true,"bundles":["/A.app"],"entries":[{"path":"/A.app","enabled":true},{"path":"/C.app","enabled":false}]})",
       "/A.app\n/C.app (off)\n"},
      {{"list-fda"},
       R"({"ok":true,"bundles":["/B.app"],"entries":[{"path":"/A.app","enabled":false,"identifier":"a","team":"TEAM000001"},{"path":"/B.app","enabled":true,"identifier":"b"}]})",
       "/B.app\tb\t-\n/A.app\ta\tTEAM000001 (off)\n"},
      {{"jobs"}, R"({"ok":true,"jobs":[{"id":"system/a","state":"running","pid":7,"lastExitStatus":null,"runs":1,"fullDiskAccess":true}]})",
       "ID\tSTATE\tPID\tLAST EXIT\tRUNS\tFULL DISK ACCESS\nsystem/a\trunning\t7\t-\t1\tyes\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(macsimctlText(parseMacsimctl(c.args), *foundation::parseObject(c.response)), c.text) << c.response;
}

TEST(ServiceArgumentsTest, RootPrefixesFixedPathsOnlyWhenGiven) {
  const auto shipped = parseServiceArguments({});
  ASSERT_TRUE(shipped) << shipped.error();
  EXPECT_EQ(shipped->paths.socketPath(), "/private/var/run/macsim/launchd.sock");
  EXPECT_EQ(shipped->paths.policyFile(), "/private/var/db/macsim/authorization-policy");
  EXPECT_EQ(shipped->paths.daemonsDirectory(), "/Library/LaunchDaemons");
  EXPECT_EQ(shipped->paths.codesignTool(), "/usr/bin/codesign");
  EXPECT_EQ(shipped->consoleUser, 501u);

  const auto test = parseServiceArguments({"--root", "/tmp/t/", "--console-uid", "600"});
  ASSERT_TRUE(test) << test.error();
  EXPECT_EQ(test->paths.grantsFile(), "/tmp/t/private/var/db/macsim/fda-grants.json");
  EXPECT_EQ(test->paths.codesignAnchors(), "/tmp/t/private/var/db/macsim/codesign-anchors");
  EXPECT_EQ(test->consoleUser, 600u);

  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--root"}, {"--root", "relative"}, {"--root", "/a/../b"}, {"--console-uid", "-1"},
           {"--rescan-seconds", "1"}, {"--verbose"}})
    EXPECT_FALSE(parseServiceArguments(bad)) << bad[0];
}

}  // namespace
}  // namespace macsim::launchd
