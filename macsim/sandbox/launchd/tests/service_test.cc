// The root service as a process, under a temporary root: registrations, jobs that really run,
// queue directories, the Full Disk Access capability drop against a 0600 file of another user,
// System Settings' switches, authorization, peers' rights and persistence. Needs root.
#include <crypt.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "foundation/text.h"
#include "macsim/client/client.h"
#include "macsim/sandbox/launchd/tests/service_fixture.h"

namespace macsim::launchd::testing {
namespace {

TEST_F(ServiceTest, ApprovedDaemonRunsFromItsPlistAndIsRestartedAfterItsThrottle) {
  const std::string runs = root_ + "/runs";
  const std::string bundle =
      makeBundle("Daemon", "com.example.daemon.plist",
                 key("Label", "com.example.daemon") + key("BundleProgram", "Contents/MacOS/Daemon") +
                     arguments({"Daemon", "record", runs, "3"}) +
                     "<key>KeepAlive</key><true/><key>ThrottleInterval</key><integer>1</integer>\n" +
                     "<key>EnvironmentVariables</key><dict>" + key("GREETING", "hello") + "</dict>\n",
                 "com.example.daemon");

  EXPECT_EQ(daemonRequest("register", bundle, "com.example.daemon.plist").dump(), R"({"ok":true,"state":"requiresApproval"})");
  EXPECT_EQ(daemonRequest("status", bundle, "com.example.daemon.plist").value("state", ""), "requiresApproval");
  // Waiting for approval: nothing runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(job("system/com.example.daemon").empty());
  EXPECT_FALSE(fs::exists(runs));

  MACSIM_NEEDS_FILE_SIGNATURES();
  EXPECT_EQ(daemonRequest("approve", bundle, "com.example.daemon.plist").value("state", ""), "enabled");
  EXPECT_EQ(daemonRequest("status", bundle, "com.example.daemon.plist").value("state", ""), "enabled");
  ASSERT_TRUE(eventually([&] { return lines(readFile(runs)).size() >= 3; })) << serviceLog();

  // Restarted after each exit, but never sooner than the throttle interval after the last start.
  const auto starts = lines(readFile(runs));
  for (std::size_t i = 1; i < starts.size(); ++i)
    EXPECT_GE(std::stod(starts[i]) - std::stod(starts[i - 1]), 0.95) << starts[i - 1] << " then " << starts[i];
  const auto words = foundation::splitWhitespace(starts.at(0));
  ASSERT_EQ(words.size(), 7u) << starts[0];
  EXPECT_EQ(words[2], "0");
  EXPECT_EQ(words[3], "/");
  EXPECT_EQ(words[4], "0022");
  EXPECT_EQ(words[5], "/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(words[6], "hello");
  const auto described = job("system/com.example.daemon");
  EXPECT_EQ(described.value("lastExitStatus", Json()), 3) << described.dump();
  EXPECT_EQ(described.value("source", ""), "registration");

  // Unregistering stops the job and takes it away.
  EXPECT_EQ(daemonRequest("unregister", bundle, "com.example.daemon.plist").dump(), R"({"ok":true,"state":"notRegistered"})");
  EXPECT_EQ(daemonRequest("status", bundle, "com.example.daemon.plist").value("state", ""), "notRegistered");
  ASSERT_TRUE(eventually([&] { return job("system/com.example.daemon").empty(); }));
  const auto count = lines(readFile(runs)).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(lines(readFile(runs)).size(), count);
  // A new registration needs approval again.
  EXPECT_EQ(daemonRequest("register", bundle, "com.example.daemon.plist").value("state", ""), "requiresApproval");
}

TEST_F(ServiceTest, MissingOrInvalidPlistsAndLoginItems) {
  const std::string bundle =
      makeBundle("App", "good.plist", key("Label", "com.example.good") + key("Program", "/bin/true"), "com.example.app");
  const auto missing = daemonRequest("register", bundle, "com.example.absent.plist");
  EXPECT_EQ(missing.value("ok", true), false);
  EXPECT_EQ(missing.value("state", ""), "notFound");
  EXPECT_EQ(missing.value("code", ""), "not_found");
  EXPECT_EQ(missing.value("error", ""), "The launchd property list \"com.example.absent.plist\" was not found in " + bundle +
                                            "/Contents/Library/LaunchDaemons.");
  EXPECT_EQ(daemonRequest("status", bundle, "com.example.absent.plist").value("state", ""), "notFound");
  EXPECT_EQ(daemonRequest("status", bundle, "good.plist").value("state", ""), "notRegistered");

  writeFile(bundle + "/Contents/Library/LaunchDaemons/bad.plist", plist(key("Program", "/bin/true")));
  const auto invalid = daemonRequest("register", bundle, "bad.plist");
  EXPECT_EQ(invalid.value("code", ""), "invalid_plist");
  EXPECT_EQ(invalid.value("error", ""), "The launchd property list \"bad.plist\" is invalid: the job has no Label.");
  EXPECT_EQ(daemonRequest("status", bundle, "bad.plist").value("state", ""), "notRegistered");

  for (const Json& bad : {Json{{"op", "register"}, {"kind", "daemon"}, {"bundle", "relative.app"}, {"plist", "good.plist"}},
                          Json{{"op", "register"}, {"kind", "daemon"}, {"bundle", bundle}, {"plist", "../x.plist"}},
                          Json{{"op", "register"}, {"kind", "agent"}, {"bundle", bundle}},
                          Json{{"op", "approve"}, {"kind", "loginItem"}, {"bundle", bundle}},
                          Json{{"op", "nonsense"}}, Json{{"no", "op"}}})
    EXPECT_EQ(request(bad).value("code", ""), "bad_request") << bad.dump();
  const auto garbage = client::request(Json("not an object"), 5000, socket_);
  ASSERT_TRUE(garbage) << garbage.error();
  EXPECT_EQ(garbage->value("code", ""), "bad_request");

  // The login item is enabled at once, per user; root may name the user.
  const Json item{{"op", "register"}, {"kind", "loginItem"}, {"bundle", bundle + "/"}, {"uid", consoleUid}};
  EXPECT_EQ(request(item).value("state", ""), "enabled");
  EXPECT_EQ(request({{"op", "status"}, {"kind", "loginItem"}, {"bundle", bundle}, {"uid", consoleUid}}).value("state", ""),
            "enabled");
  EXPECT_EQ(request({{"op", "status"}, {"kind", "loginItem"}, {"bundle", bundle}}).value("state", ""), "notRegistered");
  EXPECT_EQ(request({{"op", "status"}, {"kind", "loginItem"}, {"bundle", root_ + "/None.app"}}).value("state", ""),
            "notFound");
  EXPECT_EQ(requestAs(consoleUid, {{"op", "unregister"}, {"kind", "loginItem"}, {"bundle", bundle}}).value("state", ""),
            "notRegistered");
}

TEST_F(ServiceTest, PeersMayOnlyDoTheirPart) {
  const std::string bundle =
      makeBundle("Mine", "mine.plist", key("Label", "com.example.mine") + key("Program", "/bin/true"), "com.example.mine");
  EXPECT_EQ(requestAs(consoleUid, {{"op", "ping"}}).value("uid", -1), static_cast<int>(consoleUid));
  const Json daemon{{"kind", "daemon"}, {"bundle", bundle}, {"plist", "mine.plist"}};
  auto with = [&](const char* op) {
    Json body = daemon;
    body["op"] = op;
    return body;
  };
  EXPECT_EQ(requestAs(consoleUid, with("register")).value("state", ""), "requiresApproval");
  EXPECT_EQ(requestAs(consoleUid, with("status")).value("state", ""), "requiresApproval");
  // System Settings' switches need an administrator's approval: without a prompt, no.
  EXPECT_EQ(requestAs(consoleUid, with("approve")).value("code", ""), "not_permitted");
  EXPECT_EQ(requestAs(consoleUid, {{"op", "grantFullDiskAccess"}, {"path", bundle}}).value("code", ""), "not_permitted");
  EXPECT_EQ(requestAs(consoleUid, {{"op", "setPolicy"}, {"policy", "allow"}}).value("code", ""), "not_permitted");
  EXPECT_EQ(requestAs(consoleUid, {{"op", "listFullDiskAccess"}}).value("ok", false), true);
  EXPECT_EQ(requestAs(otherUid, {{"op", "listFullDiskAccess"}}).value("code", ""), "not_permitted");
  EXPECT_EQ(requestAs(consoleUid, {{"op", "bootout"}, {"domain", "system"}, {"label", "x"}}).value("code", ""),
            "not_permitted");
  EXPECT_EQ(requestAs(consoleUid, {{"op", "bootout"}, {"domain", "gui/501"}, {"label", "x"}}).value("code", ""),
            "no_such_process");
  EXPECT_EQ(requestAs(consoleUid, {{"op", "register"}, {"kind", "loginItem"}, {"bundle", bundle}, {"uid", 0}}).value("code", ""),
            "not_permitted");
  // Another user may not register, ask for authorization or touch the console user's registration.
  EXPECT_EQ(requestAs(otherUid, with("register")).value("code", ""), "not_permitted");
  EXPECT_EQ(requestAs(otherUid, with("unregister")).value("code", ""), "not_permitted");
  EXPECT_EQ(requestAs(otherUid, {{"op", "authorize"}, {"prompt", "p"}, {"command", "true"}}).value("code", ""),
            "not_permitted");
  // The console user may not unregister or disapprove what root registered, but its own.
  const std::string other =
      makeBundle("Roots", "roots.plist", key("Label", "com.example.roots") + key("Program", "/bin/true"), "com.example.roots");
  EXPECT_EQ(daemonRequest("register", other, "roots.plist").value("state", ""), "requiresApproval");
  const Json roots{{"kind", "daemon"}, {"bundle", other}, {"plist", "roots.plist"}};
  for (const char* op : {"unregister", "disapprove"}) {
    Json body = roots;
    body["op"] = op;
    EXPECT_EQ(requestAs(consoleUid, body).value("code", ""), "not_permitted") << op;
  }
  const auto listed = requestAs(consoleUid, {{"op", "registrations"}});
  ASSERT_EQ(listed.value("registrations", Json::array()).size(), 1u) << listed.dump();
  EXPECT_EQ(requestAs(consoleUid, with("unregister")).value("state", ""), "notRegistered");
  EXPECT_EQ(request({{"op", "registrations"}}).value("registrations", Json::array()).size(), 1u);
}

// System Settings as the console user: the switches that need an administrator take the
// request's prompt to the authorization policy (or the dialog), "Allow in the Background" off
// does not, and Full Disk Access entries keep their place when switched off.
TEST_F(ServiceTest, SystemSettingsChangesWithAnAdministratorsApproval) {
  const std::string bundle =
      makeBundle("Settings", "s.plist", key("Label", "com.example.settings") + key("Program", "/bin/true"), "com.example.s");
  const Json daemon{{"kind", "daemon"}, {"bundle", bundle}, {"plist", "s.plist"}, {"prompt", "System Settings"}};
  auto with = [&](const char* op) {
    Json body = daemon;
    body["op"] = op;
    return body;
  };
  ASSERT_EQ(requestAs(consoleUid, with("register")).value("state", ""), "requiresApproval");
  const std::string canceled = R"({"canceled":true,"ok":false})";
  const std::string incorrect =
      R"({"error":"The administrator user name or password was incorrect.","number":-60005,"ok":false})";
  static const struct {
    const char* policy;
    bool approved;
  } policies[] = {{"cancel", false}, {"wrong-password", false}, {"dialog", false}, {"allow", true}};
  for (const auto& p : policies) {
    ASSERT_EQ(request({{"op", "setPolicy"}, {"policy", p.policy}}).value("ok", false), true);
    const auto answer = requestAs(consoleUid, with("approve"));
    if (p.approved) {
      EXPECT_EQ(answer.dump(), R"({"ok":true,"state":"enabled"})") << p.policy;
    } else {
      // "dialog" without a display: nobody can be asked.
      EXPECT_EQ(answer.dump(), std::string(p.policy) == "wrong-password" ? incorrect : canceled) << p.policy;
      EXPECT_EQ(request(with("status")).value("state", ""), "requiresApproval") << p.policy;
    }
  }
  EXPECT_EQ(request(with("status")).value("state", ""), "enabled");
  // Off without a password, for its own registration.
  EXPECT_EQ(requestAs(consoleUid, with("disapprove")).dump(), R"({"ok":true,"state":"requiresApproval"})");
  Json unknown = with("approve");
  unknown["plist"] = "none.plist";
  EXPECT_EQ(requestAs(consoleUid, unknown).value("code", ""), "not_registered");
  Json oddDisplay = with("approve");
  oddDisplay["display"] = ":0; rm -rf /";
  EXPECT_EQ(requestAs(consoleUid, oddDisplay).value("code", ""), "bad_request");

  // Full Disk Access: on, off (kept), on again, removed.
  const std::string helper = root_ + "/Helper.app";
  auto fda = [&](const char* op, const std::string& path) {
    return requestAs(consoleUid, {{"op", op}, {"path", path}, {"prompt", "System Settings"}});
  };
  EXPECT_EQ(fda("grantFullDiskAccess", helper).dump(),
            Json({{"ok", true}, {"bundles", {helper}}, {"entries", {{{"enabled", true}, {"path", helper}}}}}).dump());
  EXPECT_EQ(fda("revokeFullDiskAccess", helper).dump(),
            Json({{"ok", true}, {"bundles", Json::array()}, {"entries", {{{"enabled", false}, {"path", helper}}}}}).dump());
  EXPECT_EQ(requestAs(consoleUid, {{"op", "listFullDiskAccess"}}).value("entries", Json::array()).size(), 1u);
  EXPECT_EQ(fda("grantFullDiskAccess", helper).value("bundles", Json::array()), Json::array({helper}));
  EXPECT_EQ(fda("removeFullDiskAccess", helper).dump(),
            Json({{"ok", true}, {"bundles", Json::array()}, {"entries", Json::array()}}).dump());
  EXPECT_EQ(fda("removeFullDiskAccess", helper).value("code", ""), "not_granted");
  EXPECT_EQ(fda("revokeFullDiskAccess", helper).value("code", ""), "not_granted");
  // A refusal of the administrator changes nothing.
  ASSERT_EQ(request({{"op", "setPolicy"}, {"policy", "cancel"}}).value("ok", false), true);
  EXPECT_EQ(fda("grantFullDiskAccess", helper).dump(), canceled);
  EXPECT_EQ(request({{"op", "listFullDiskAccess"}}).value("entries", Json::array()), Json::array());

  // The switches persist in their new shape.
  ASSERT_EQ(request({{"op", "grantFullDiskAccess"}, {"path", helper}}).value("ok", false), true);
  ASSERT_EQ(request({{"op", "revokeFullDiskAccess"}, {"path", helper}}).value("ok", false), true);
  restartService();
  EXPECT_EQ(request({{"op", "listFullDiskAccess"}}).value("entries", Json::array()),
            Json::array({{{"enabled", false}, {"path", helper}}}));
  EXPECT_EQ(foundation::parseObject(readFile(root_ + "/private/var/db/macsim/fda-grants.json")).value_or(Json()),
            Json({{"entries", {{{"enabled", false}, {"path", helper}}}}}));
}

TEST_F(ServiceTest, JobsLoadAtTheStartAndWhenBootstrappedNeverByThemselves) {
  const std::string marker = root_ + "/booted";
  const std::string later = root_ + "/Library/LaunchDaemons/com.example.later.plist";
  writeFile(root_ + "/Library/LaunchDaemons/com.example.boot.plist",
            plist(key("Label", "com.example.boot") + arguments({jobProgram(), "record", marker, "0"}) +
                  "<key>RunAtLoad</key><true/>\n"));
  // Definitions that are not root's alone are not loaded.
  writeFile(root_ + "/Library/LaunchDaemons/com.example.users.plist",
            plist(key("Label", "com.example.users") + key("Program", "/bin/true")));
  ::chown((root_ + "/Library/LaunchDaemons/com.example.users.plist").c_str(), consoleUid, 20);
  writeFile(root_ + "/Library/LaunchDaemons/com.example.writable.plist",
            plist(key("Label", "com.example.writable") + key("Program", "/bin/true")), 0666);
  restartService();
  ASSERT_TRUE(eventually([&] { return lines(readFile(marker)).size() == 1; })) << serviceLog();
  EXPECT_EQ(job("system/com.example.boot").value("source", ""), "file");
  EXPECT_TRUE(job("system/com.example.users").empty());
  EXPECT_TRUE(job("system/com.example.writable").empty());

  // A plist written while the service runs is not looked at until it is bootstrapped.
  writeFile(later, plist(key("Label", "com.example.later") + key("Program", "/bin/true")));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(job("system/com.example.later").empty()) << "loaded without a bootstrap";
  const auto bootstrapped = tool(MACSIM_LAUNCHCTL, {"bootstrap", "system", later});
  EXPECT_EQ(bootstrapped.status, 0) << bootstrapped.error;
  EXPECT_EQ(job("system/com.example.later").value("source", ""), "bootstrap");
  // A changed definition is not read again by itself; bootout and bootstrap take it.
  writeFile(root_ + "/Library/LaunchDaemons/com.example.boot.plist",
            plist(key("Label", "com.example.boot") + key("Program", "/bin/false")));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_NE(job("system/com.example.boot").value("program", ""), "/bin/false");
  EXPECT_EQ(tool(MACSIM_LAUNCHCTL, {"bootout", "system/com.example.boot"}).status, 0);
  ASSERT_TRUE(eventually([&] { return job("system/com.example.boot").empty(); }));
  EXPECT_EQ(tool(MACSIM_LAUNCHCTL, {"bootstrap", "system", root_ + "/Library/LaunchDaemons/com.example.boot.plist"}).status, 0);
  EXPECT_EQ(job("system/com.example.boot").value("program", ""), "/bin/false");
}

TEST_F(ServiceTest, QueueDirectoryJobRunsWhileItsQueueHasEntriesOneInstanceAtATime) {
  const std::string queue = root_ + "/queue";
  const std::string done = root_ + "/done";
  vesprin_testing::makeDirectories(queue);
  vesprin_testing::makeDirectories(done);
  const std::string log = root_ + "/queue.log";
  writeFile(root_ + "/Library/LaunchDaemons/com.example.queue.plist",
            plist(key("Label", "com.example.queue") + arguments({jobProgram(), "queue", queue, done, log}) +
                  "<key>QueueDirectories</key><array><string>" + queue + "</string></array>\n"
                  "<key>ThrottleInterval</key><integer>1</integer>\n"));
  restartService();
  ASSERT_FALSE(job("system/com.example.queue").empty()) << serviceLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_FALSE(fs::exists(log)) << "ran with an empty queue";

  writeFile(queue + "/req-1.json", "{}");
  writeFile(queue + "/req-2.json", "{}");
  ASSERT_TRUE(eventually([&] { return fs::exists(done + "/req-1.json") && fs::exists(done + "/req-2.json"); }))
      << serviceLog();
  const auto runs = lines(readFile(log));
  ASSERT_EQ(runs.size(), 2u) << readFile(log);
  EXPECT_GE(std::stod(runs[1]) - std::stod(runs[0]), 0.95);
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(lines(readFile(log)).size(), 2u) << "ran again with an empty queue";
}

TEST_F(ServiceTest, FullDiskAccessGrantDecidesWhetherAProtectedFileOpens) {
  const std::string protectedDirectory = root_ + "/Library/Application Support/com.apple.TCC";
  const std::string probe = protectedDirectory + "/TCC.db";
  writeFile(probe, "secret\n", 0600);
  ASSERT_EQ(::chown(probe.c_str(), tccUid, tccUid), 0);
  ASSERT_EQ(::chown(protectedDirectory.c_str(), tccUid, tccUid), 0);
  ASSERT_EQ(::chmod(protectedDirectory.c_str(), 0700), 0);

  const std::string out = root_ + "/probe.out";
  const std::string bundle = root_ + "/Helper.app";
  // The probe reports its capability sets as its child processes (cat, chmod, grep) have them.
  writeFile(bundle + "/Contents/MacOS/probe", readFile(jobProgram()), 0755);
  writeFile(root_ + "/Library/LaunchDaemons/com.example.probe.plist",
            plist(key("Label", "com.example.probe") + key("Program", bundle + "/Contents/MacOS/probe") +
                  arguments({"probe", "probe", probe, out}) + "<key>RunAtLoad</key><true/>\n"));
  restartService();
  ASSERT_TRUE(eventually([&] { return readFile(out).find("CapBnd") != std::string::npos; })) << serviceLog();
  const std::string denied = readFile(out);
  EXPECT_TRUE(denied.starts_with("denied\n")) << denied;
  EXPECT_EQ(denied.find("chmod"), std::string::npos) << denied;
  // Bits 1, 2 and 3: CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, gone from every set.
  for (const auto& line : lines(denied)) {
    if (!line.starts_with("Cap")) continue;
    const auto mask = std::stoull(std::string(foundation::splitWhitespace(line).at(1)), nullptr, 16);
    EXPECT_EQ(mask & 0xEull, 0u) << line;
    if (line.starts_with("CapBnd")) {
      EXPECT_NE(mask & 0x1ull, 0u) << "CAP_CHOWN should stay: " << line;
    }
  }
  EXPECT_EQ(job("system/com.example.probe").value("fullDiskAccess", true), false);
  EXPECT_EQ(vesprin_testing::lstatOf(probe).st_mode & 07777, 0600u);

  ::unlink(out.c_str());
  const auto granted = tool(MACSIMCTL, {"grant-fda", bundle});
  EXPECT_EQ(granted.status, 0) << granted.error;
  EXPECT_EQ(granted.output, bundle + "\n");
  const auto kicked = tool(MACSIM_LAUNCHCTL, {"kickstart", "system/com.example.probe"});
  EXPECT_EQ(kicked.status, 0) << kicked.error;
  ASSERT_TRUE(eventually([&] { return readFile(out).find("CapBnd") != std::string::npos; })) << serviceLog();
  EXPECT_TRUE(readFile(out).starts_with("read\n")) << readFile(out);
  EXPECT_EQ(job("system/com.example.probe").value("fullDiskAccess", false), true);

  // An entry switched off grants nothing; nor does a sibling whose name merely starts the same.
  ::unlink(out.c_str());
  ::chmod(probe.c_str(), 0600);
  EXPECT_EQ(tool(MACSIMCTL, {"revoke-fda", bundle}).status, 0);
  EXPECT_EQ(tool(MACSIMCTL, {"grant-fda", root_ + "/Helper.ap"}).status, 0);
  EXPECT_EQ(tool(MACSIM_LAUNCHCTL, {"kickstart", "system/com.example.probe"}).status, 0);
  ASSERT_TRUE(eventually([&] { return readFile(out).find("CapBnd") != std::string::npos; }));
  EXPECT_TRUE(readFile(out).starts_with("denied\n")) << readFile(out);

  // A link inside a granted bundle to a program elsewhere does not carry the grant.
  EXPECT_EQ(tool(MACSIMCTL, {"grant-fda", bundle}).status, 0);
  const std::string linkedOut = root_ + "/linked.out";
  writeFile(root_ + "/elsewhere/probe", readFile(jobProgram()), 0755);
  fs::create_symlink(root_ + "/elsewhere/probe", bundle + "/Contents/MacOS/linked");
  const std::string linked = root_ + "/Library/LaunchDaemons/com.example.linked.plist";
  writeFile(linked, plist(key("Label", "com.example.linked") + key("Program", bundle + "/Contents/MacOS/linked") +
                          arguments({"linked", "probe", probe, linkedOut}) + "<key>RunAtLoad</key><true/>\n"));
  EXPECT_EQ(tool(MACSIM_LAUNCHCTL, {"bootstrap", "system", linked}).status, 0);
  ASSERT_TRUE(eventually([&] { return readFile(linkedOut).find("CapBnd") != std::string::npos; })) << serviceLog();
  EXPECT_TRUE(readFile(linkedOut).starts_with("denied\n")) << readFile(linkedOut);
  EXPECT_EQ(job("system/com.example.linked").value("fullDiskAccess", true), false);
}

TEST_F(ServiceTest, LaunchAgentsRunAsTheConsoleUserInItsGuiDomain) {
  const std::string shared = root_ + "/shared";
  vesprin_testing::makeDirectories(shared);
  ::chmod(shared.c_str(), 0777);
  const std::string out = shared + "/menu.out";
  writeFile(root_ + "/Library/LaunchAgents/com.vesprin.server.menu.plist",
            plist(key("Label", "com.vesprin.server.menu") + arguments({jobProgram(), "whoami", out}) +
                  "<key>RunAtLoad</key><true/>\n"));
  restartService();
  ASSERT_TRUE(eventually([&] { return readFile(out) == "501\n"; })) << serviceLog();
  EXPECT_TRUE(job("system/com.vesprin.server.menu").empty());
  EXPECT_EQ(job("gui/501/com.vesprin.server.menu").value("uid", 0), 501);
  EXPECT_EQ(tool(MACSIM_LAUNCHCTL, {"print", "gui/501/com.vesprin.server.menu"}).status, 0);
  EXPECT_EQ(tool(MACSIM_LAUNCHCTL, {"print", "gui/502/com.vesprin.server.menu"}).status, 113);

  // Another user may not touch it; the console user may boot it out.
  EXPECT_EQ(requestAs(otherUid, {{"op", "bootout"}, {"domain", "gui/501"}, {"label", "com.vesprin.server.menu"}}).value("code", ""),
            "not_permitted");
  EXPECT_EQ(requestAs(consoleUid, {{"op", "bootout"}, {"domain", "gui/501"}, {"label", "com.vesprin.server.menu"}}).dump(),
            R"({"ok":true})");
  ASSERT_TRUE(eventually([&] { return tool(MACSIM_LAUNCHCTL, {"print", "gui/501/com.vesprin.server.menu"}).status == 113; }));

  // A user's own job definition runs as that user, and cannot make root open files for it.
  const std::string rootOnly = root_ + "/root-only";
  writeFile(rootOnly, "untouched\n", 0600);
  const std::string own = shared + "/own.plist";
  writeFile(own, plist(key("Label", "com.example.own") + arguments({"/bin/echo", "written"}) + key("StandardOutPath", rootOnly) +
                       "<key>RunAtLoad</key><true/>\n"));
  ASSERT_EQ(::chown(own.c_str(), otherUid, 20), 0);
  EXPECT_EQ(requestAs(otherUid, {{"op", "bootstrap"}, {"domain", "gui/502"}, {"path", own}}).value("ok", false), true);
  EXPECT_EQ(requestAs(otherUid, {{"op", "bootstrap"}, {"domain", "system"}, {"path", own}}).value("code", ""), "not_permitted");
  EXPECT_EQ(requestAs(consoleUid, {{"op", "bootstrap"}, {"domain", "gui/501"}, {"path", own}}).value("code", ""), "io_error");
  ASSERT_TRUE(eventually([&] { return !job("gui/502/com.example.own").value("lastExitStatus", Json()).is_null(); }));
  EXPECT_EQ(job("gui/502/com.example.own").value("lastExitStatus", Json()), 0);
  EXPECT_EQ(readFile(rootOnly), "untouched\n");
}

TEST_F(ServiceTest, AuthorizeFollowsThePolicyAndRunsBesideOtherRequests) {
  const Json ask{{"op", "authorize"}, {"prompt", "Vesprin Server needs your password."},
                 {"command", "echo out; echo \"$PATH $(id -u) $(pwd)\" >&2; exit 7"}};
  // No policy file and no display: nobody can be asked.
  EXPECT_EQ(request(ask).dump(), R"({"canceled":true,"ok":false})");
  static const struct {
    const char* policy;
    const char* answer;
  } cases[] = {
      {"cancel", R"({"canceled":true,"ok":false})"},
      {"wrong-password", R"({"error":"The administrator user name or password was incorrect.","number":-60005,"ok":false})"},
      {"allow", R"({"ok":true,"status":7,"stderr":"/usr/bin:/bin:/usr/sbin:/sbin 0 /\n"})"},
  };
  for (const auto& c : cases) {
    const auto set = tool(MACSIMCTL, {"policy", c.policy});
    EXPECT_EQ(set.status, 0) << set.error;
    EXPECT_EQ(set.output, std::string(c.policy) + "\n");
    EXPECT_EQ(request(ask).dump(), c.answer) << c.policy;
  }
  EXPECT_EQ(requestAs(consoleUid, ask).dump(), cases[2].answer);
  EXPECT_EQ(request({{"op", "authorize"}, {"prompt", "p"}}).value("code", ""), "bad_request");

  // The command may talk to the service itself, and the service answers others meanwhile.
  const Json loop{{"op", "authorize"}, {"prompt", "p"},
                  {"command", "sleep 1; MACSIM_LAUNCHD_SOCKET=" + socket_ + " " + MACSIM_LAUNCHCTL +
                                  " print system/com.example.none; echo $? >&2"}};
  std::atomic<bool> answered{false};
  std::thread slow([&] {
    const auto answer = request(loop, 20000);
    answered = true;
    EXPECT_EQ(answer.value("status", -1), 0) << answer.dump();
    EXPECT_TRUE(answer.value("stderr", "").ends_with("113\n")) << answer.dump();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(request({{"op", "ping"}}).value("ok", false), true);
  EXPECT_FALSE(answered) << "ping waited for the authorization";
  slow.join();

  // A client that goes away while its command runs: the command still ends, and the service
  // neither spins on the dead connection nor stops answering.
  const std::string finished = root_ + "/finished";
  {
    const auto cpuBefore = serviceCpuTicks();
    const auto gone =
        client::request({{"op", "authorize"}, {"prompt", "p"}, {"command", "sleep 1; touch " + finished}}, 100, socket_);
    EXPECT_FALSE(gone);
    ASSERT_TRUE(eventually([&] { return fs::exists(finished); }));
    EXPECT_EQ(request({{"op", "ping"}}).value("ok", false), true);
    EXPECT_LT(serviceCpuTicks() - cpuBefore, 30) << "the service was busy while it waited";
  }

  // Nothing of the command line reaches the log.
  EXPECT_EQ(serviceLog().find("echo out"), std::string::npos);
}

// The dialog, played by a script that answers from a plan file, against accounts with a known
// password: right, wrong then right, wrong three times, cancel.
TEST_F(ServiceTest, AuthorizeAsksAnAdministratorThroughTheDialog) {
  auto data = std::make_unique<crypt_data>();
  const char* hash = ::crypt_r("right password", ::crypt_gensalt_rn("$6$", 0, nullptr, 0, data->setting,
                                                                   sizeof data->setting), data.get());
  ASSERT_TRUE(hash && hash[0] == '$');
  writeFile(root_ + "/private/etc/passwd",
            "root:x:0:0:System Administrator:/var/root:/bin/bash\n"
            "alex:x:501:20:Alex Example:/Users/alex:/bin/bash\n"
            "carol:x:502:20:Carol Other:/Users/carol:/bin/bash\n" +
                std::string(dialogAccountLine));
  writeFile(root_ + "/private/etc/group", "staff:x:20:root\nadmin:x:80:root,alex\n");
  writeFile(root_ + "/private/etc/shadow",
            "root:*:19000:0:99999:7:::\nalex:" + std::string(hash) + ":19000:0:99999:7:::\ncarol:" + hash +
                ":19000:0:99999:7:::\n",
            0600);
  const std::string out = root_ + "/dialog-out";
  vesprin_testing::makeDirectories(out);
  ::chmod(out.c_str(), 0777);
  const std::string plan = root_ + "/dialog-plan";
  const std::string dialog = root_ + "/usr/libexec/macsim/authorization-dialog";
  writeFile(dialog, readFile(root_ + "/programs/dialog.sh"), 0755);
  const std::string ran = root_ + "/ran";
  const Json ask{{"op", "authorize"}, {"prompt", "Vesprin Server needs your password to \"pause\"."},
                 {"command", "touch " + ran + "; id -u >&2"}, {"display", ":99"}};
  const std::string incorrect =
      R"({"error":"The administrator user name or password was incorrect.","number":-60005,"ok":false})";
  static const struct {
    const char* plan;
    bool runs;
    const char* verdicts;
  } cases[] = {
      {"alex\nright password\n", true, "ok\n"},
      {"carol\nright password\nAlex Example\nright password\n", true, "wrong\nok\n"},
      {"alex\nwrong\nalex\nRight password\nroot\nright password\n", false, "wrong\nwrong\nend\n"},
      {"alex\nwrong\ncancel\n", false, "wrong\n"},
  };
  for (const auto& c : cases) {
    writeFile(plan, c.plan);
    fs::remove(ran);
    fs::remove(out + "/verdicts");
    const auto answer = request(ask);
    if (c.runs) {
      EXPECT_EQ(answer.dump(), R"({"ok":true,"status":0,"stderr":"0\n"})") << c.plan;
    } else {
      EXPECT_EQ(answer.dump(), std::string(c.plan).ends_with("cancel\n") ? R"({"canceled":true,"ok":false})" : incorrect)
          << c.plan;
    }
    EXPECT_EQ(fs::exists(ran), c.runs) << c.plan;
    EXPECT_TRUE(eventually([&] { return readFile(out + "/verdicts") == c.verdicts; })) << readFile(out + "/verdicts");
  }
  EXPECT_EQ(readFile(out + "/args"), "--prompt\nVesprin Server needs your password to \"pause\".\n--user-name\nAlex Example\n");
  // It runs as its own account, not as the console user it greets.
  EXPECT_EQ(readFile(out + "/who"), "92\nDISPLAY=:99\nXDG_RUNTIME_DIR=" + root_ + "/private/var/run/user/92\n");

  // System Settings' switches are approved in the same dialog.
  writeFile(plan, "alex\nright password\n");
  EXPECT_EQ(requestAs(consoleUid, {{"op", "grantFullDiskAccess"}, {"path", root_ + "/Helper.app"},
                                   {"prompt", "System Settings wants to make changes."}, {"display", ":99"}})
                .value("bundles", Json::array()),
            Json::array({root_ + "/Helper.app"}));

  // An explicit "dialog" policy asks too; without a display nobody can be asked.
  EXPECT_EQ(request({{"op", "setPolicy"}, {"policy", "dialog"}}).value("policy", ""), "dialog");
  writeFile(plan, "cancel\n");
  EXPECT_EQ(request(ask).dump(), R"({"canceled":true,"ok":false})");
  Json headless = ask;
  headless.erase("display");
  EXPECT_EQ(request(headless).dump(), R"({"canceled":true,"ok":false})");
  Json odd = ask;
  odd["display"] = ":0; rm -rf /";
  EXPECT_EQ(request(odd).value("code", ""), "bad_request");

  // A dialog that cannot run, or ends without a word, is a failure, not a cancellation.
  writeFile(dialog, "#!/bin/sh\nexit 1\n", 0755);
  EXPECT_EQ(request(ask).dump(), R"({"error":"The authorization dialog could not be shown.","ok":false})");
  fs::remove(dialog);
  EXPECT_EQ(request(ask).dump(), R"({"error":"The authorization dialog could not be shown.","ok":false})");
  EXPECT_EQ(request({{"op", "ping"}}).value("ok", false), true);

  const std::string log = serviceLog();
  EXPECT_EQ(log.find("right password"), std::string::npos);
  EXPECT_EQ(log.find("Right password"), std::string::npos);
  EXPECT_NE(log.find("approved by alex"), std::string::npos) << log;
}

// A client that goes away while the dialog is up: the dialog goes, and nothing runs.
TEST_F(ServiceTest, DialogIsDismissedWhenTheClientGoesAway) {
  writeFile(root_ + "/private/etc/passwd", std::string("alex:x:501:20:Alex Example:/Users/alex:/bin/bash\n") + dialogAccountLine);
  vesprin_testing::makeDirectories(root_ + "/dialog-out");
  ::chmod((root_ + "/dialog-out").c_str(), 0777);
  writeFile(root_ + "/dialog-hang", "");
  writeFile(root_ + "/usr/libexec/macsim/authorization-dialog", readFile(root_ + "/programs/dialog.sh"), 0755);
  const std::string ran = root_ + "/ran";
  const auto gone = client::request(
      {{"op", "authorize"}, {"prompt", "p"}, {"command", "touch " + ran}, {"display", ":99"}}, 300, socket_);
  EXPECT_FALSE(gone);
  ASSERT_TRUE(eventually([&] { return !readFile(root_ + "/dialog-out/pid").empty(); }));
  const pid_t pid = std::stoi(readFile(root_ + "/dialog-out/pid"));
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the dialog is still up";
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(ServiceTest, RequestsOnOneConnectionAreAnsweredInTheirOrder) {
  ASSERT_EQ(request({{"op", "setPolicy"}, {"policy", "allow"}}).value("ok", false), true);
  const std::string both =
      *foundation::jsonLine({{"op", "authorize"}, {"prompt", "p"}, {"command", "sleep 0.3; echo first >&2"}}) +
      *foundation::jsonLine({{"op", "authorize"}, {"prompt", "p"}, {"command", "echo second >&2; exit 2"}}) +
      *foundation::jsonLine({{"op", "ping"}});
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::send(fd, both.data(), both.size(), MSG_NOSIGNAL), static_cast<ssize_t>(both.size()));
  std::string received;
  char buffer[4096];
  ssize_t n;
  while (std::count(received.begin(), received.end(), '\n') < 3 && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
    received.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  const auto answers = lines(received);
  ASSERT_EQ(answers.size(), 3u) << received;
  EXPECT_EQ(answers[0], R"({"ok":true,"status":0,"stderr":"first\n"})");
  EXPECT_EQ(answers[1], R"({"ok":true,"status":2,"stderr":"second\n"})");
  EXPECT_TRUE(answers[2].starts_with(R"({"ok":true,"pid":)")) << answers[2];
}

TEST_F(ServiceTest, RestartKeepsRegistrationsGrantsAndPolicyAndStopsJobs) {
  const std::string runs = root_ + "/runs";
  const std::string bundle = makeBundle("Keep", "keep.plist",
                                        key("Label", "com.example.keep") + key("BundleProgram", "Contents/MacOS/Keep") +
                                            arguments({"Keep", "hold", runs}) +
                                            "<key>KeepAlive</key><true/><key>ThrottleInterval</key><integer>1</integer>\n",
                                        "com.example.keep");
  EXPECT_EQ(daemonRequest("register", bundle, "keep.plist").value("state", ""), "requiresApproval");
  EXPECT_EQ(daemonRequest("approve", bundle, "keep.plist").value("state", ""), "enabled");
  EXPECT_EQ(request({{"op", "grantFullDiskAccess"}, {"path", bundle}}).value("ok", false), true);
  EXPECT_EQ(request({{"op", "setPolicy"}, {"policy", "allow"}}).value("ok", false), true);

  if (codesignVerifiesFiles()) {
    ASSERT_TRUE(eventually([&] { return lines(readFile(runs)).size() == 1; })) << serviceLog();
    const int first = std::stoi(lines(readFile(runs))[0]);
    stopService();
    EXPECT_NE(::kill(first, 0), 0) << "the job outlived the service";
    startService();
    ASSERT_TRUE(eventually([&] { return lines(readFile(runs)).size() == 2; })) << serviceLog();
    EXPECT_EQ(job("system/com.example.keep").value("fullDiskAccess", false), true);
  } else {
    restartService();
  }
  EXPECT_EQ(vesprin_testing::lstatOf(root_ + "/private/var/db/macsim").st_mode & 0777, 0711u);
  EXPECT_EQ(vesprin_testing::lstatOf(root_ + "/private/var/db/macsim/registrations.json").st_mode & 0777, 0600u);
  EXPECT_EQ(daemonRequest("status", bundle, "keep.plist").value("state", ""), "enabled");
  EXPECT_EQ(request({{"op", "listFullDiskAccess"}}).value("bundles", Json::array()), Json::array({bundle}));
  EXPECT_EQ(request({{"op", "getPolicy"}}).value("policy", ""), "allow");

  // A damaged registrations file is set aside, not trusted.
  stopService();
  writeFile(root_ + "/private/var/db/macsim/registrations.json", "{\"registrations\":[{]", 0600);
  startService();
  EXPECT_EQ(daemonRequest("status", bundle, "keep.plist").value("state", ""), "notRegistered");
  EXPECT_TRUE(fs::exists(root_ + "/private/var/db/macsim/registrations.json.unreadable"));
}

}  // namespace
}  // namespace macsim::launchd::testing
