// The whole start, run in a forked child against a temporary root with fake tools.
#include <sys/stat.h>

#include "supervisor/tests/supervisor_root.h"

namespace supervisor_test {
namespace {

using Startup = SupervisorRoot;

const std::string installedRecord77 =
    "{\"build\":\"77\",\"installedAt\":\"2025-01-31T08:15:00Z\",\"version\":\"2.0.0-beta.1\"}\n";

std::string line(const std::string& json) { return json + "\n"; }

TEST_F(Startup, FirstInstallationThenLaunch) {
  writeBundle("2.0.0-beta.1", "77");
  const int ending = start();
  EXPECT_EQ(ending, 0);  // the fake daemon's own status: the exec happened

  EXPECT_EQ(log(),
            line(R"({"build":"2.0.0-beta.1+77","event":"installing","from":")" +
                 escaped(bundle.string()) + R"(","source":"launcher"})") +
                "installing payload\n" +
                line(R"({"build":"77","event":"installed","source":"launcher","version":"2.0.0-beta.1"})") +
                "isolation ok" + "daemon started\n");
  EXPECT_EQ(calls(), installCalls());
  EXPECT_EQ(nodeRecord(), qualifyRecord() + daemonRecord());
  EXPECT_EQ(readFile(app / "installed.json"), installedRecord77);

  struct stat st {};
  ASSERT_EQ(::stat((app / "installed.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  for (const auto& dir : {app, logs}) {
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }
  ASSERT_EQ(::stat((logs / "supervisor.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(fs::exists(app / ".incoming"));
  EXPECT_FALSE(fs::exists(app / "held"));
  EXPECT_EQ(readFile(root / "launchd-output"), "");
}

TEST_F(Startup, StagedCopyIsRootOwnedWithoutSetIdOrGroupWrite) {
  writeBundle("1.0.0", "1");
  // The user owns the bundle and planted set-id and writable bits in it.
  ::chmod((payloadDir / "runtime/node").c_str(), 06775);
  ::chmod((payloadDir / "install-payload.sh").c_str(), 02777);
  ::chmod(payloadDir.c_str(), 0777);
  for (const auto& entry : fs::recursive_directory_iterator(bundle))
    ASSERT_EQ(::lchown(entry.path().c_str(), 501, 20), 0);
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(readFile(root / "staged-unsafe"), "");
}

TEST_F(Startup, MatchingInstalledBuildLaunchesWithoutInstalling) {
  writeBundle("1.4.0", "12");
  installDaemon("1.4.0+12");
  // Started through a link to its program: the real bundle is still found.
  ownPath = root / "link-to-supervisor";
  fs::create_symlink(program, ownPath);

  EXPECT_EQ(start(0002), 0);
  EXPECT_EQ(log(), "isolation okdaemon started\n");
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(nodeRecord(), qualifyRecord() + daemonRecord("0002"));
}

TEST_F(Startup, MatchingRecordWithoutRuntimeReinstalls) {
  writeBundle("1.4.0", "12", /*withQualify=*/false);
  installDaemon("1.4.0+12");
  fs::remove(app / "cloud-runner/mac-auto-qualify.mjs");
  fs::remove(app / "runtime/node");

  EXPECT_EQ(start(), 0);
  EXPECT_EQ(log(),
            line(R"({"build":"1.4.0+12","event":"installing","from":")" + escaped(bundle.string()) +
                 R"(","source":"launcher"})") +
                "installing payload\n" +
                line(R"({"build":"12","event":"installed","source":"launcher","version":"1.4.0"})") +
                "daemon started\n");
  EXPECT_EQ(calls(), installCalls());
  EXPECT_EQ(nodeRecord(), daemonRecord());
}

TEST_F(Startup, UnreadableBundleRunsAnInstalledDaemonOrGivesUp) {
  const struct {
    const char* name;
    std::function<void(SupervisorRoot&)> spoil;
  } cases[] = {
      {"symlinked release file",
       [](SupervisorRoot& r) {
         writeFile(r.root / "elsewhere.json", R"({"build":"5","version":"1.0.0"})");
         fs::remove(r.payloadDir / "release.json");
         fs::create_symlink(r.root / "elsewhere.json", r.payloadDir / "release.json");
       }},
      {"oversized release file",
       [](SupervisorRoot& r) {
         r.writeRelease(R"({"build":"5","version":"1.0.0"})" + std::string(65535, ' '));
       }},
      {"invalid build", [](SupervisorRoot& r) { r.writeRelease(R"({"build":"12a","version":"1.0.0"})"); }},
      {"two-number version", [](SupervisorRoot& r) { r.writeRelease(R"({"build":"5","version":"1.2"})"); }},
      {"not an object", [](SupervisorRoot& r) { r.writeRelease(R"(["1.0.0","5"])"); }},
  };
  for (const auto& c : cases) {
    for (const bool installed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (installed ? ", daemon installed" : ", nothing installed"));
      fs::remove_all(app);
      fs::remove_all(logs);
      fs::remove(root / "sleeps");
      fs::remove(root / "calls");
      writeBundle("1.0.0", "5");
      c.spoil(*this);
      if (installed) installDaemon("1.0.0+4");

      const int ending = start();
      const std::string unreadable = line(R"({"event":"bundle_unreadable","path":")" +
                                          escaped(bundle.string()) + R"(","source":"launcher"})");
      if (installed) {
        EXPECT_EQ(ending, 0);
        EXPECT_EQ(log(), unreadable + "isolation okdaemon started\n");
        EXPECT_EQ(nodeRecord(), qualifyRecord() + daemonRecord());
        EXPECT_EQ(sleeps(), "");
      } else {
        EXPECT_EQ(ending, 1);
        EXPECT_EQ(log(), unreadable);
        EXPECT_EQ(sleeps(), "60\n");
      }
      EXPECT_EQ(calls(), "");
    }
  }
}

TEST_F(Startup, BundleReplacedDuringCopyIsNotRun) {
  writeBundle("1.0.0", "5");
  writeFile(control / "replace-release", R"({"build":"6","version":"1.0.0"})");

  EXPECT_EQ(start(), 1);
  EXPECT_EQ(log(), line(R"({"build":"1.0.0+5","event":"installing","from":")" +
                        escaped(bundle.string()) + R"(","source":"launcher"})") +
                       line(R"({"event":"install_failed","reason":"bundle_changed","source":"launcher"})"));
  EXPECT_EQ(calls(), installCalls(3));
  EXPECT_EQ(sleeps(), "60\n");
  EXPECT_FALSE(fs::exists(app / ".incoming"));
  EXPECT_FALSE(fs::exists(app / "installed.json"));
}

TEST_F(Startup, CopyFailureIsReported) {
  writeBundle("1.0.0", "5");
  for (const char* step : {"ditto", "chown", "chmod"}) {
    SCOPED_TRACE(step);
    fs::remove_all(logs);
    fs::remove(root / "calls");
    fs::remove(control / "fail-ditto");
    fs::remove(control / "fail-chown");
    writeFile(control / (std::string("fail-") + step), "no space\n");
    EXPECT_EQ(start(), 1);
    EXPECT_EQ(log(), line(R"({"build":"1.0.0+5","event":"installing","from":")" +
                          escaped(bundle.string()) + R"(","source":"launcher"})") +
                         line(R"({"event":"install_failed","reason":"copy_failed","source":"launcher"})"));
    EXPECT_EQ(calls(), installCalls(std::string(step) == "ditto" ? 1 : std::string(step) == "chown" ? 2 : 3));
    EXPECT_FALSE(fs::exists(app / ".incoming"));
  }
}

TEST_F(Startup, UnsignedSupervisorInstallsUnverified) {
  writeBundle("1.0.0", "5", /*withQualify=*/false);
  writeFile(control / "team", "Executable=x\nTeamIdentifier=not set\nTeamIdentifier=ABCDE12345\n");

  EXPECT_EQ(start(), 0);
  EXPECT_EQ(log(), line(R"({"build":"1.0.0+5","event":"installing","from":")" +
                        escaped(bundle.string()) + R"(","source":"launcher"})") +
                       line(R"({"event":"install_unverified","reason":"unsigned_build","source":"launcher"})") +
                       "installing payload\n" +
                       line(R"({"build":"5","event":"installed","source":"launcher","version":"1.0.0"})") +
                       "daemon started\n");
  const std::string all = installCalls();
  const std::string withoutVerify = installCalls(4) + all.substr(installCalls(5).size());
  EXPECT_EQ(calls(), withoutVerify);
}

TEST_F(Startup, InvalidSignatureKeepsThePreviousBuildWithTheTailOfTheMessage) {
  writeBundle("1.1.0", "9");
  installDaemon("1.0.0+8");
  // 560 characters; the last 400 begin with ten two-byte characters.
  std::string tail;
  for (int i = 0; i < 10; ++i) tail += "\xC3\xA9";
  tail += std::string(390, 'b');
  writeFile(control / "fail-codesign-verify", std::string(150, 'a') + "\xC3\xA9" + tail);

  EXPECT_EQ(start(), 0);
  EXPECT_EQ(log(), line(R"({"build":"1.1.0+9","event":"installing","from":")" +
                        escaped(bundle.string()) + R"(","source":"launcher"})") +
                       line(R"({"detail":")" + tail +
                            R"(","event":"install_failed","reason":"signature_invalid","source":"launcher"})") +
                       line(R"({"build":"1.0.0+8","event":"running_previous_build","source":"launcher"})") +
                       "isolation okdaemon started\n");
  EXPECT_EQ(calls(), installCalls(5));
  EXPECT_EQ(nodeRecord(), qualifyRecord() + daemonRecord());
  EXPECT_FALSE(fs::exists(app / ".incoming"));
}

TEST_F(Startup, FailedInstallScriptIsLoggedAndAnUnrecordedDaemonRuns) {
  writeBundle("1.1.0", "9");
  installDaemon();
  writeFile(control / "fail-install-script", "cannot place runtime\n");

  EXPECT_EQ(start(), 0);
  EXPECT_EQ(log(), line(R"({"build":"1.1.0+9","event":"installing","from":")" +
                        escaped(bundle.string()) + R"(","source":"launcher"})") +
                       "cannot place runtime\n" +
                       line(R"({"event":"install_failed","reason":"install_script_failed","source":"launcher"})") +
                       line(R"({"build":"unknown","event":"running_previous_build","source":"launcher"})") +
                       "isolation okdaemon started\n");
  EXPECT_FALSE(fs::exists(app / "installed.json"));
  EXPECT_FALSE(fs::exists(app / ".incoming"));
}

TEST_F(Startup, FailedExecIsLoggedWithItsErrno) {
  writeBundle("1.0.0", "5");
  installDaemon("1.0.0+5");
  fs::remove(app / "cloud-runner/mac-auto-qualify.mjs");
  writeFile(app / "runtime/node", "not a program\n", 0755);

  EXPECT_EQ(start(), 1);
  EXPECT_EQ(log(), line(R"({"errno":")" + std::to_string(ENOEXEC) +
                        R"(","event":"exec_failed","source":"launcher"})"));
  EXPECT_EQ(sleeps(), "10\n");
}

TEST_F(Startup, LinkPlantedAtTheLogPathIsNotFollowed) {
  writeBundle("1.0.0", "5", /*withQualify=*/false);
  installDaemon("1.0.0+5");
  fs::remove(app / "cloud-runner/mac-auto-qualify.mjs");
  writeFile(root / "victim", "precious\n");
  fs::create_directories(logs);
  fs::create_symlink(root / "victim", logs / "supervisor.log");

  EXPECT_EQ(start(), 0);
  EXPECT_EQ(readFile(root / "victim"), "precious\n");
  // Everything went to the descriptors launchd gave.
  EXPECT_EQ(readFile(root / "launchd-output"), "daemon started\n");
}

TEST_F(Startup, RefusesToRunWithoutRoot) {
  writeBundle("1.0.0", "5");
  const auto notRoot = [](supervisor::Context& c) { c.realUid = 501; };
  EXPECT_EQ(finish(spawn(027, notRoot)), 1);
  EXPECT_EQ(readFile(root / "launchd-output"), "Vesprin Server Supervisor runs as root from launchd.\n");
  EXPECT_FALSE(fs::exists(root / "Library"));
  // With nobody reading launchd's pipe the message is lost, and the status is still 1.
  EXPECT_EQ(finish(spawn(027, notRoot, LaunchdOutput::BrokenPipe)), 1);
}

// Nobody reads the pipe launchd gave and the log cannot be opened: every write of the
// supervisor is lost without ending it, while the service daemon and the isolation check start
// with SIGPIPE's default action.
TEST_F(Startup, BrokenStandardOutputLosesTheWritesButNotTheStart) {
  writeBundle("1.0.0", "5");
  fs::create_directories(logs);
  fs::create_symlink(root / "nowhere", logs / "supervisor.log");

  // The fake daemon's first output ends it with SIGPIPE.
  EXPECT_EQ(start(027, LaunchdOutput::BrokenPipe), 128 + SIGPIPE);
  EXPECT_EQ(calls(), installCalls());
  const std::string record = nodeRecord();
  EXPECT_TRUE(record.starts_with(qualifyRecord())) << record;
  EXPECT_NE(record.find("][daemon]["), std::string::npos) << record;
  EXPECT_EQ(record.find("sigpipe ignored"), std::string::npos) << record;

  // A failed exec is still logged (into the void) and followed by the sleep and status 1.
  fs::remove(root / "sleeps");
  writeFile(app / "runtime/node", "not a program\n", 0755);
  EXPECT_EQ(start(027, LaunchdOutput::BrokenPipe), 1);
  EXPECT_EQ(sleeps(), "10\n");
}

// Links at the daemon script and the isolation check are followed: a dangling one is no script.
TEST_F(Startup, DanglingLinksAreMissingScripts) {
  writeBundle("1.4.0", "12");
  installDaemon("1.4.0+12");
  const fs::path scripts = app / "cloud-runner";
  fs::remove(scripts / "mac-supervisor-daemon.mjs");
  fs::create_symlink("gone.mjs", scripts / "mac-supervisor-daemon.mjs");
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(calls(), installCalls());
  EXPECT_EQ(nodeRecord(), qualifyRecord() + daemonRecord());

  // A link to a script that is there counts; a dangling isolation check is skipped.
  fs::remove_all(logs);
  fs::remove(root / "calls");
  fs::remove(app / "runtime/node.record");
  fs::rename(scripts / "mac-supervisor-daemon.mjs", scripts / "daemon.mjs");
  fs::create_symlink("daemon.mjs", scripts / "mac-supervisor-daemon.mjs");
  fs::remove(scripts / "mac-auto-qualify.mjs");
  fs::create_symlink("gone.mjs", scripts / "mac-auto-qualify.mjs");
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(log(), "daemon started\n");
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(nodeRecord(), daemonRecord());
}

// A supervisor killed at any step of an installation leaves the previous record whole; the
// next start clears the stale staging area and installs again.
TEST_F(Startup, KilledInstallationLeavesThePreviousRecordAndIsRedone) {
  const char* steps[] = {"ditto",   "chown",          "chmod",
                         "codesign-dv", "codesign-verify", "install-script",
                         "install-script-done"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    fs::remove_all(app);
    fs::remove_all(logs);
    fs::remove(root / "calls");
    writeBundle("1.1.0", "9");
    installDaemon("1.0.0+8");
    const std::string previous = readFile(app / "installed.json");
    writeFile(control / "kill-at", step);

    const int killed = start();
    EXPECT_EQ(killed, 128 + SIGKILL);
    EXPECT_TRUE(fs::exists(app / ".incoming"));
    EXPECT_EQ(readFile(app / "installed.json"), previous);
    for (const auto& entry : fs::directory_iterator(app))
      EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();

    fs::remove(control / "kill-at");
    fs::remove_all(logs);
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(log(), line(R"({"build":"1.1.0+9","event":"installing","from":")" +
                          escaped(bundle.string()) + R"(","source":"launcher"})") +
                         "installing payload\n" +
                         line(R"({"build":"9","event":"installed","source":"launcher","version":"1.1.0"})") +
                         "isolation okdaemon started\n");
    EXPECT_EQ(readFile(app / "installed.json"),
              "{\"build\":\"9\",\"installedAt\":\"2025-01-31T08:15:00Z\",\"version\":\"1.1.0\"}\n");
    EXPECT_FALSE(fs::exists(app / ".incoming"));
  }
}

}  // namespace
}  // namespace supervisor_test
