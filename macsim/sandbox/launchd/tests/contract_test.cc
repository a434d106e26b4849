// The stand-ins' contracts against the running service, a table each: every row a call that
// macOS refuses, refused here with macOS's message and exit status (launchctl, the
// service-management registrations and an unregistration that waits, and the authorization
// statement through osascript).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "foundation/text.h"
#include "macsim/sandbox/launchd/tests/service_fixture.h"

namespace macsim::launchd::testing {
namespace {

// The table and the directory bootstrap share one running service, so order matters. The rows
// count on com.example.loaded being loaded and com.example.notloaded not being loaded; only the
// directory bootstrap after them loads the latter. A refused call that changed anything would
// upset a later row or the closing print.
TEST_F(ServiceTest, LaunchctlRefusesWhatMacOSRefuses) {
  const std::string daemons = root_ + "/Library/LaunchDaemons";
  const std::string loaded = daemons + "/com.example.loaded.plist";
  // RunAtLoad with a ten-minute sleep keeps this job alive for the whole test, so the refused
  // bootout and kickstart -k rows aim at a loaded job and not a missing one.
  writeFile(loaded, plist(key("Label", "com.example.loaded") + arguments({"/bin/sleep", "600"}) + "<key>RunAtLoad</key><true/>"));
  ASSERT_EQ(tool(MACSIM_LAUNCHCTL, {"bootstrap", "system", loaded}).status, 0);
  // The same label under another file name.
  writeFile(daemons + "/other-name.plist", plist(key("Label", "com.example.loaded") + key("Program", "/bin/true")));
  // Valid in itself; the chown that follows hands it to the console user, and that ownership is
  // what its row has refused in the system domain.
  writeFile(daemons + "/users.plist", plist(key("Label", "com.example.users") + key("Program", "/bin/true")));
  ::chown((daemons + "/users.plist").c_str(), consoleUid, 20);
  // Root's file with a good label and program, but mode 0664 lets the group write it.
  writeFile(daemons + "/writable.plist", plist(key("Label", "com.example.writable") + key("Program", "/bin/true")), 0664);
  fs::create_symlink(loaded, daemons + "/link.plist");
  // Has a program but no Label, so there is no name to load it under.
  writeFile(daemons + "/invalid.plist", plist(key("Program", "/bin/true")));
  // Nothing is wrong with this one. Its rows fail for other reasons: the caller may not change the
  // system domain, or the job to boot out is not loaded. The directory bootstrap later proves that
  // it does load.
  writeFile(daemons + "/notloaded.plist", plist(key("Label", "com.example.notloaded") + key("Program", "/bin/true")));

  const std::string io = "Bootstrap failed: 5: Input/output error\n";
  // Follows the Input/output error only in the row that runs as the console user. That user's
  // "Operation not permitted" rows come without it.
  const std::string hint = "Try re-running the command as root for richer errors.\n";
  static const struct {
    bool asAlex;
    std::vector<std::string> args;
    // For bootstrap and bootout this is the same errno the message prints: 1 not permitted, 2 no
    // such file, 3 no such process, 5 input/output. A service that cannot be found gives 113
    // instead. With several plists, each refused path gets its own line, then the summary line,
    // and the status is 5 even when one of the paths was merely absent.
    int status;
    std::string error;
  } cases[] = {
      {false, {"bootstrap", "system", loaded}, 5, io},
      {false, {"bootstrap", "system", daemons + "/other-name.plist"}, 5, io},
      {false, {"bootstrap", "system", daemons + "/users.plist"}, 5, io},
      {false, {"bootstrap", "system", daemons + "/writable.plist"}, 5, io},
      {false, {"bootstrap", "system", daemons + "/link.plist"}, 5, io},
      {false, {"bootstrap", "system", daemons + "/invalid.plist"}, 5, io},
      {false, {"bootstrap", "system", daemons + "/absent.plist"}, 2, "Bootstrap failed: 2: No such file or directory\n"},
      {true, {"bootstrap", "system", daemons + "/notloaded.plist"}, 1, "Bootstrap failed: 1: Operation not permitted\n"},
      {true, {"bootstrap", "gui/501", daemons + "/writable.plist"}, 5, io + hint},
      {false, {"bootout", "system/com.example.none"}, 3, "Boot-out failed: 3: No such process\n"},
      {false, {"bootout", "system", daemons + "/notloaded.plist"}, 5, "Boot-out failed: 5: Input/output error\n"},
      {false, {"bootout", "system", daemons + "/absent.plist"}, 2, "Boot-out failed: 2: No such file or directory\n"},
      {true, {"bootout", "system/com.example.loaded"}, 1, "Boot-out failed: 1: Operation not permitted\n"},
      {false, {"print", "system/com.example.none"}, 113, "Could not find service \"com.example.none\" in domain for system\n"},
      {false, {"print", "gui/501/com.example.none"}, 113,
       "Could not find service \"com.example.none\" in domain for user gui: 501\n"},
      {false, {"kickstart", "system/com.example.none"}, 113,
       "Could not find service \"com.example.none\" in domain for system\n"},
      {true, {"kickstart", "-k", "system/com.example.loaded"}, 1,
       "Could not kickstart service \"com.example.loaded\": 1: Operation not permitted\n"},
      {false, {"bootstrap", "system", daemons + "/invalid.plist", daemons + "/absent.plist"}, 5,
       daemons + "/invalid.plist: Input/output error\n" + daemons + "/absent.plist: No such file or directory\n" + io},
  };
  for (const auto& c : cases) {
    const auto result = c.asAlex ? toolAs(consoleUid, MACSIM_LAUNCHCTL, c.args) : tool(MACSIM_LAUNCHCTL, c.args);
    // All rows fail at the same two source lines, so the joined arguments are what tells which
    // call went wrong.
    std::string call;
    for (const auto& arg : c.args) call += " " + arg;
    EXPECT_EQ(result.status, c.status) << call;
    EXPECT_EQ(result.error, c.error) << call;
  }
  // Calls that are malformed or not offered end with 64, the EX_USAGE of sysexits.h, which keeps
  // them apart from the refusals above. Only the status is compared, not the usage text.
  for (const std::vector<std::string>& usage : std::vector<std::vector<std::string>>{
           {"print", "nonsense"}, {"bootout", "system"}, {"bootstrap", "system"}, {"kickstart", "-x", "system/a"}, {"list"}})
    EXPECT_EQ(tool(MACSIM_LAUNCHCTL, usage).status, 64) << usage[0];

  // What does load: a directory's plists, each refused one named.
  const auto directory = tool(MACSIM_LAUNCHCTL, {"bootstrap", "system", daemons});
  // The directory still holds the refused plists, so the whole call reports 5 although one of its
  // files loads.
  EXPECT_EQ(directory.status, 5);
  EXPECT_EQ(directory.error.find(daemons + "/notloaded.plist"), std::string::npos) << directory.error;
  // One bad neighbour must not stop the rest: the good plist was loaded by the same call that
  // returned 5.
  EXPECT_FALSE(job("system/com.example.notloaded").empty());
  // Still printable after the console user's bootout and kickstart and the repeated bootstraps, so
  // none of those refusals touched the loaded job.
  const auto printed = tool(MACSIM_LAUNCHCTL, {"print", "system/com.example.loaded"});
  EXPECT_EQ(printed.status, 0) << printed.error;
  EXPECT_TRUE(printed.output.starts_with("system/com.example.loaded = {\n")) << printed.output;
  EXPECT_EQ(tool(MACSIM_LAUNCHCTL, {"bootout", "system", loaded}).status, 0);
  // Polled because the sleeping process has to end first, and the job may still be listed for a
  // moment after bootout has returned.
  ASSERT_TRUE(eventually([&] { return job("system/com.example.loaded").empty(); }));
}

// As the release the Mac reports answers: macOS 13 records a daemon that needs approval and
// answers its registration with "Operation not permitted"; later releases answer success.
TEST_F(ServiceTest, RegistrationStatesAsTheServiceManagementFacilityHasThem) {
  const std::string bundle =
      makeBundle("States", "ok.plist", key("Label", "com.example.states") + key("Program", "/bin/true"), "com.example.states");
  // A label without any program to run: the file is found, but registering it answers
  // invalid_plist, as opposed to the not_found of a missing file.
  writeFile(bundle + "/Contents/Library/LaunchDaemons/invalid.plist", plist(key("Label", "x")));
  // Sends each operation as the console user. A plist name is sent for daemons only, so the empty
  // string in the login item rows never reaches the service.
  auto call = [&](const char* op, const char* plistName, const char* kind = "daemon") {
    Json body{{"op", op}, {"kind", kind}, {"bundle", bundle}};
    if (std::string(kind) == "daemon") body["plist"] = plistName;
    return requestAs(consoleUid, body);
  };
  // The state is the same requiresApproval that later releases give; only ok and code differ. The
  // status row after it confirms that the refused registration was recorded all the same.
  constexpr const char* pendingOn13 = R"({"code":"not_permitted","ok":false,"state":"requiresApproval"})";
  // The rows are steps of one sequence: refusals before anything is registered, then register,
  // register again, disapprove and unregister. The daemon ends as notRegistered, which the first
  // row needs when the next version starts over. The login item stays registered, and registering
  // it again must answer the same.
  const struct {
    const char* op;
    const char* plist;
    const char* kind;
    const char* answer;  // compact JSON, "error" left out
    const char* on13;    // where macOS 13 answers otherwise
  } cases[] = {
      {"status", "ok.plist", "daemon", R"({"ok":true,"state":"notRegistered"})", nullptr},
      {"status", "absent.plist", "daemon", R"({"ok":true,"state":"notFound"})", nullptr},
      {"unregister", "ok.plist", "daemon", R"({"code":"not_registered","ok":false,"state":"notRegistered"})", nullptr},
      {"unregister", "absent.plist", "daemon", R"({"code":"not_registered","ok":false,"state":"notFound"})", nullptr},
      {"register", "absent.plist", "daemon", R"({"code":"not_found","ok":false,"state":"notFound"})", nullptr},
      {"register", "invalid.plist", "daemon", R"({"code":"invalid_plist","ok":false,"state":"notRegistered"})", nullptr},
      {"approve", "ok.plist", "daemon", R"({"code":"not_permitted","ok":false})", nullptr},
      {"register", "ok.plist", "daemon", R"({"ok":true,"state":"requiresApproval"})", pendingOn13},
      {"status", "ok.plist", "daemon", R"({"ok":true,"state":"requiresApproval"})", nullptr},
      {"register", "ok.plist", "daemon", R"({"ok":true,"state":"requiresApproval"})", pendingOn13},
      {"disapprove", "ok.plist", "daemon", R"({"ok":true,"state":"requiresApproval"})", nullptr},
      {"approve", "", "loginItem", R"({"code":"bad_request","ok":false})", nullptr},
      {"register", "", "loginItem", R"({"ok":true,"state":"enabled"})", nullptr},
      {"unregister", "ok.plist", "daemon", R"({"ok":true,"state":"notRegistered"})", nullptr},
      {"status", "ok.plist", "daemon", R"({"ok":true,"state":"notRegistered"})", nullptr},
  };
  // Two-part and three-part versions are both covered, and 26.1 after the 13 releases shows that
  // the older answer does not stick.
  for (const char* version : {"15.0", "14.6.1", "13.6", "13.0", "26.1"}) {
    // Rewritten while the service keeps running, so its answers have to follow the new version
    // without a restart.
    writeFile(root_ + "/System/Library/CoreServices/SystemVersion.plist",
              plist(key("ProductName", "macOS") + key("ProductVersion", version)));
    // The dot belongs to the prefix, so that only major version 13 matches.
    const bool ventura = std::string(version).starts_with("13.");
    for (const auto& c : cases) {
      auto answer = call(c.op, c.plist, c.kind);
      // The message is free text, so it is taken out before the exact comparison and checked only
      // where macOS 13 differs.
      const std::string error = answer.value("error", "");
      answer.erase("error");
      // A null on13 falls back to the common answer. Under 13.6, registering ok.plist expects ok
      // false with requiresApproval, while the status row after it expects the same ok true as
      // under 15.0.
      EXPECT_EQ(answer.dump(), ventura && c.on13 ? c.on13 : c.answer) << version << " " << c.op << " " << c.plist << " " << c.kind;
      if (ventura && c.on13) {
        EXPECT_EQ(error, "Operation not permitted");
      }
    }
  }
}

// "Allow in the Background" lists the system's launch daemons too (macOS 13 and later): allowed
// when they appear, switched off by the person at the Mac (on again only with an administrator),
// after which launchd does not run them, not at a bootstrap nor at the next boot.
TEST_F(ServiceTest, LaunchDaemonsAreBackgroundItems) {
  const std::string daemons = root_ + "/Library/LaunchDaemons";
  const std::string app = root_ + "/Applications/Helper Host.app";
  // The helper lies inside an app bundle while its plist lies in the system's directory. The item
  // is later expected to name that app as its bundle, which the plist itself does not state.
  writeFile(app + "/Contents/MacOS/helper", readFile(jobProgram()), 0755);
  const std::string path = daemons + "/com.example.background.plist";
  writeFile(path, plist(key("Label", "com.example.background") +
                        arguments({app + "/Contents/MacOS/helper", "hold", root_ + "/background.pids"}) + "<key>RunAtLoad</key><true/>"));
  ASSERT_EQ(tool(MACSIM_LAUNCHCTL, {"bootstrap", "system", path}).status, 0);
  const std::string id = "system/com.example.background";
  ASSERT_TRUE(eventually([&] { return job(id).value("state", "") == "running"; })) << serviceLog();

  // Picks this plist's entry out of the full list. An empty object means it is not listed, which
  // the removal check at the end relies on.
  auto item = [&](uid_t uid) {
    const auto answer = requestAs(uid, {{"op", "registrations"}});
    for (const auto& r : answer.value("registrations", Json::array()))
      if (r.value("plist", "") == path) return r;
    return Json::object();
  };
  // Returns the answer without its message, so that rows compare as text. The prompt stands for
  // the administrator's authorization: approve is refused without it and succeeds with it.
  auto change = [&](uid_t uid, const char* op, bool prompt) {
    Json body{{"op", op}, {"kind", "launchDaemon"}, {"plist", path}};
    if (prompt) body["prompt"] = "System Settings wants to make changes.";
    auto answer = requestAs(uid, body);
    answer.erase("error");
    return answer.dump();
  };
  // The whole entry is compared. It is enabled although no register call was ever made, only a
  // launchctl bootstrap.
  EXPECT_EQ(item(consoleUid).dump(),
            Json({{"kind", "launchDaemon"}, {"plist", path}, {"label", "com.example.background"}, {"bundle", app},
                  {"owner", 0}, {"state", "enabled"}, {"job", id}})
                .dump());
  // Set before the table so that an administrator prompt would be granted. The approve row is then
  // refused for having no prompt, not because of the policy.
  ASSERT_EQ(request({{"op", "setPolicy"}, {"policy", "allow"}}).value("ok", false), true);
  // Order counts: another user's attempt comes while the item is still enabled, then the console
  // user switches it off, and the last row tries to switch it on again without a prompt.
  const struct {
    uid_t uid;
    const char* op;
    bool prompt;
    const char* answer;
  } cases[] = {
      {otherUid, "disapprove", false, R"({"code":"not_permitted","ok":false})"},
      {consoleUid, "register", false, R"({"code":"bad_request","ok":false})"},
      {consoleUid, "disapprove", false, R"({"ok":true,"state":"requiresApproval"})"},
      {consoleUid, "approve", false, R"({"code":"not_permitted","ok":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(change(c.uid, c.op, c.prompt), c.answer) << c.uid << " " << c.op;
  EXPECT_EQ(item(consoleUid).value("state", ""), "requiresApproval");
  // Switching the item off also ends the job that is already running; it does not merely block
  // later loads.
  ASSERT_TRUE(eventually([&] { return job(id).empty(); })) << serviceLog();
  EXPECT_EQ(tool(MACSIM_LAUNCHCTL, {"bootstrap", "system", path}).error, "Bootstrap failed: 5: Input/output error\n");
  // The restart plays the part of a reboot. The switch has to be kept outside the process, or the
  // plist in LaunchDaemons would be loaded again here.
  restartService();
  EXPECT_TRUE(job(id).empty()) << "loaded at the boot while switched off";
  EXPECT_EQ(item(0).value("state", ""), "requiresApproval");

  EXPECT_EQ(change(consoleUid, "approve", true), R"({"ok":true,"state":"enabled"})");
  // Approval alone brings the job back; no bootstrap is called in between.
  ASSERT_TRUE(eventually([&] { return job(id).value("state", "") == "running"; })) << serviceLog();
  // Switched off once more, so that the item has a state to lose when its plist is removed.
  EXPECT_EQ(tool(MACSIMCTL, {"disapprove", "--launch-daemon", path}).status, 0);
  // A plist that has gone takes its item, and its switch, with it.
  fs::remove(path);
  EXPECT_TRUE(item(0).empty());
  writeFile(path, plist(key("Label", "com.example.background") + key("Program", "/bin/true")));
  // Enabled, not requiresApproval: the new file at the same path counts as a new item and does not
  // inherit the old one's switch.
  EXPECT_EQ(item(0).value("state", ""), "enabled");
}

// Full Disk Access is the code's it was given to, as macOS keys it: the bundle's identifier and
// its signer's team (code inside the bundle judged by its bundle). A rebuild signed the same way
// keeps it; another team, another identifier, or no signature at the same path loses it.
TEST_F(ServiceTest, FullDiskAccessIsKeyedToTheCodeItWasGivenTo) {
  const std::string database = writeTccDatabase("privacy\n");
  const std::string bundle =
      makeBundle("Keyed", "unused.plist", key("Label", "com.example.unused") + key("Program", "/bin/true"), "com.example.keyed");
  const std::string out = root_ + "/keyed.out";
  // Program names the executable inside the bundle, and the first argument is only its argv[0].
  // Without RunAtLoad or KeepAlive, each run comes from a kickstart and probes once.
  writeFile(root_ + "/Library/LaunchDaemons/com.example.keyed.plist",
            plist(key("Label", "com.example.keyed") + key("Program", bundle + "/Contents/MacOS/Keyed") +
                  arguments({"Keyed", "probe", database, out})));
  // The plist was written after the service had started, so it is picked up as at a boot.
  restartService();
  // Only a path is given. The identifier and team in the entry are taken from the signature, and
  // those two decide the cases below.
  ASSERT_EQ(request({{"op", "grantFullDiskAccess"}, {"path", bundle}}).value("entries", Json::array()).dump(),
            Json::array({{{"enabled", true}, {"identifier", "com.example.keyed"}, {"path", bundle}, {"team", testTeam}}})
                .dump());
  // Runs the daemon once and tells whether it could read the protected file. The old report is
  // deleted first, or the wait could be satisfied by the previous case's output.
  auto reads = [&] {
    ::unlink(out.c_str());
    EXPECT_EQ(tool(MACSIM_LAUNCHCTL, {"kickstart", "system/com.example.keyed"}).status, 0);
    // CapBnd comes after the report's first line, so once it is there that line can be judged
    // without catching a half-written file.
    EXPECT_TRUE(eventually([&] { return readFile(out).find("CapBnd") != std::string::npos; })) << serviceLog();
    return readFile(out).starts_with("read\n");
  };
  // Replaces whatever signature the bundle has. An ASSERT leaves only this lambda, not the test,
  // so a failed signing shows up as a failure of its own beside the case that follows.
  auto resign = [&](const std::string& identifier, const std::string& team) {
    const auto sealed = foundation::runProcess(
        MACSIM_CODESIGN, {"--force", "--sign", root_ + "/keys/signing.key", "--identifier", identifier, "--team", team, bundle},
        {"PATH=/usr/bin:/bin"}, foundation::OutputCapture::Combined);
    ASSERT_EQ(sealed.status, 0) << sealed.output;
  };
  // Each change works on the bundle as the row before left it, and the grant is made just once,
  // ahead of the table. The last row reading again shows that the mismatches in between suspended
  // the grant without deleting it.
  const struct {
    const char* what;
    std::function<void()> change;
    bool reads;
  } cases[] = {
      {"as granted", [] {}, true},
      {"a rebuild signed the same way",
       [&] {
         writeFile(bundle + "/Contents/Resources/build", "2\n");
         resign("com.example.keyed", testTeam);
       },
       true},
      {"another team", [&] { resign("com.example.keyed", "OTHERTEAM1"); }, false},
      {"another identifier", [&] { resign("com.example.other", testTeam); }, false},
      {"no signature",
       [&] { ASSERT_EQ(foundation::runProcess(MACSIM_CODESIGN, {"--remove-signature", bundle}, {"PATH=/usr/bin:/bin"},
                                                foundation::OutputCapture::Combined).status,
                         0);
       },
       false},
      {"a copy left unsealed after a change", [&] {
         // Signed correctly first, so that the changed file is the only thing wrong: identifier
         // and team match, but the seal no longer covers the contents.
         resign("com.example.keyed", testTeam);
         writeFile(bundle + "/Contents/Resources/build", "3\n");
       },
       false},
      {"signed the same way again", [&] { resign("com.example.keyed", testTeam); }, true},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(reads(), c.reads) << c.what;
  }
}

// Unregistering "with completion": the answer comes once the job's process group is gone, not
// while it still runs; without "wait" it comes at once.
TEST_F(ServiceTest, UnregisterWithWaitAnswersOnceTheJobHasEnded) {
  MACSIM_NEEDS_FILE_SIGNATURES();
  const std::string pids = root_ + "/pids";
  // RunAtLoad makes the approval start the job, so each round has a live process group to
  // unregister.
  const std::string bundle = makeBundle("Linger", "linger.plist",
                                        key("Label", "com.example.linger") + key("BundleProgram", "Contents/MacOS/Linger") +
                                            arguments({"Linger", "linger", pids}) +
                                            "<key>RunAtLoad</key><true/><key>ExitTimeOut</key><integer>1</integer>\n",
                                        "com.example.linger");
  // The round without wait goes first and must itself wait for the job to vanish at its end,
  // because the second round registers the same label again.
  for (const bool wait : {false, true}) {
    ::unlink(pids.c_str());
    ASSERT_EQ(daemonRequest("register", bundle, "linger.plist").value("ok", false), true);
    ASSERT_EQ(daemonRequest("approve", bundle, "linger.plist").value("state", ""), "enabled");
    // The job writes two process IDs, its own and its child's. Both must be there before the
    // unregistration, or there would be no lingering child to observe.
    ASSERT_TRUE(eventually([&] { return foundation::splitWhitespace(readFile(pids)).size() == 2; })) << serviceLog();
    // Named so that the text outlives the pieces split from it.
    const std::string recorded = readFile(pids);
    const auto group = foundation::splitWhitespace(recorded);
    const pid_t main = std::stoi(std::string(group[0])), child = std::stoi(std::string(group[1]));
    Json body{{"op", "unregister"}, {"kind", "daemon"}, {"bundle", bundle}, {"plist", "linger.plist"}};
    if (wait) body["wait"] = true;
    const auto start = std::chrono::steady_clock::now();
    // The answer is the same in both rounds; only the moment it arrives differs.
    EXPECT_EQ(request(body).dump(), R"({"ok":true,"state":"notRegistered"})");
    const auto took = std::chrono::steady_clock::now() - start;
    if (wait) {
      // The main process takes a second to end on SIGTERM; its child ignores SIGTERM and goes
      // with the rest of the group once the main process has ended.
      EXPECT_NE(::kill(main, 0), 0) << "answered while the job ran";
      // Signal 0 delivers nothing and only asks whether the process exists, so a nonzero result
      // means that it has gone.
      EXPECT_NE(::kill(child, 0), 0) << "answered while its process group lived on";
      // A little under the second that the main process takes, to leave room for timer rounding.
      EXPECT_GE(took, std::chrono::milliseconds(900));
    } else {
      // Answered at once: the job's group still lives (an upper bound on the time would only
      // measure the machine's load).
      EXPECT_EQ(::kill(child, 0), 0) << "answered only after the job's group had gone";
      ASSERT_TRUE(eventually([&] { return job("system/com.example.linger").empty() && ::kill(child, 0) != 0; }));
    }
  }
}

// osascript as the application runs it: cancelled (-128), a wrong password (-60005), and a
// command that gets past Full Disk Access only when the application that ran it holds it
// (while root still reads the user's own 0600 files).
TEST_F(ServiceTest, OsascriptRefusesWhatMacOSRefuses) {
  const std::string database = writeTccDatabase("privacy\n");
  const std::string alexPrivate = root_ + "/Users/alex/private";
  // Mode 0600 inside a 0700 directory, both the console user's: only that user and root can read
  // it, and no privacy grant is involved.
  writeFile(alexPrivate + "/pairing-code", "vsp_mac_pair_code\n", 0600);
  ::chown(alexPrivate.c_str(), consoleUid, 20);
  ::chmod(alexPrivate.c_str(), 0700);
  ::chown((alexPrivate + "/pairing-code").c_str(), consoleUid, 20);
  // The application's own copy of the interpreter: its executable lies inside the bundle.
  const std::string app = root_ + "/Applications/Vesprin Server.app";
  writeFile(app + "/Contents/MacOS/osascript", readFile(MACSIM_OSASCRIPT), 0755);

  // The command is placed between double quotes unescaped, so the commands in the table use single
  // quotes only.
  auto script = [](const std::string& command) {
    return "do shell script \"" + command + "\" with prompt \"Vesprin Server needs your password.\" with administrator privileges";
  };
  const std::string readBoth = "cat '" + database + "' '" + alexPrivate + "/pairing-code'";
  // Error line as osascript prints it, with the range covering the whole script. For the command
  // "true" the script is 102 characters long, so a cancelled prompt reads "0:102: execution error:
  // User canceled. (-128)".
  auto report = [](const std::string& text, const std::string& message, int number) {
    return "0:" + std::to_string(text.size()) + ": execution error: " + message + " (" + std::to_string(number) + ")\n";
  };
  // A process without the grant is told that the database does not exist, not that permission is
  // denied. The pairing code raises no complaint in the same call, because root may read it.
  const std::string tccDenied = "cat: '" + database + "': No such file or directory";
  // The two numbers differ: status is osascript's own exit, 1 throughout, while number is the
  // AppleScript error or the command's exit status, as in the "exit 3" row. Commands that redirect
  // to stderr do so to get the file contents into the message, where the final newline is dropped.
  static const struct {
    const char* policy;
    bool fromApp;
    bool granted;
    std::string command;
    int status;
    std::string message;  // empty: no report
    int number;
    std::string output;  // of the command, when it ran
  } cases[] = {
      {"cancel", false, false, "true", 1, "User canceled.", -128, ""},
      {"dialog", false, false, "true", 1, "User canceled.", -128, ""},  // no display: nobody can be asked
      {"wrong-password", false, false, "true", 1, "The administrator user name or password was incorrect.", -60005, ""},
      {"allow", false, false, readBoth, 1, tccDenied, 1, ""},
      {"allow", true, false, readBoth, 1, tccDenied, 1, ""},
      {"allow", false, true, readBoth, 1, tccDenied, 1, ""},  // the grant is the application's, not root's
      {"allow", true, true, readBoth + " >&2; false", 1, "privacy\nvsp_mac_pair_code", 1, ""},
      {"allow", false, false, "cat '" + alexPrivate + "/pairing-code' >&2; exit 3", 1, "vsp_mac_pair_code", 3, ""},
  };
  for (const auto& c : cases) {
    // Policy and grant live in the service and outlast a row, so both are set anew each time,
    // including taking the grant away.
    ASSERT_EQ(request({{"op", "setPolicy"}, {"policy", c.policy}}).value("ok", false), true);
    if (c.granted) ASSERT_EQ(request({{"op", "grantFullDiskAccess"}, {"path", app}}).value("ok", false), true);
    else request({{"op", "removeFullDiskAccess"}, {"path", app}});
    // Kept in a variable because the expected report needs the length of exactly the text that was
    // run.
    const std::string text = script(c.command);
    const std::string program = c.fromApp ? app + "/Contents/MacOS/osascript" : std::string(MACSIM_OSASCRIPT);
    const auto result = toolAs(consoleUid, program.c_str(), {"-e", text});
    EXPECT_EQ(result.status, c.status) << c.policy << " " << c.command;
    EXPECT_EQ(result.error, c.message.empty() ? "" : report(text, c.message, c.number)) << c.policy << " " << c.command;
  }
}

}  // namespace
}  // namespace macsim::launchd::testing
