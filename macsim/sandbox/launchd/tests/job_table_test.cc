// The job table against a recording environment: what it starts, signals and answers, on a
// clock the test moves.
#include "macsim/sandbox/launchd/job_table.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace macsim::launchd {
namespace {

// Starts nothing and signals nobody. It writes down what the table asks for and answers from
// public fields that a test sets beforehand. Process IDs count up from 100 in order of start, so
// tests can name the first job 100 and the second 101, and they report a process's end themselves
// through reaped().
class FakeEnvironment : public JobEnvironment {
 public:
  std::int64_t nowMs() override { return now; }
  foundation::Result<pid_t> spawn(const SpawnSpec& spec) override {
    spawned.push_back(spec);
    if (spec.executableFd >= 0) executedFds.push_back(spec.executableFd);
    return nextPid++;
  }
  void signalGroup(pid_t group, int signal) override { signals.push_back({group, signal}); }
  // By default a group is gone as soon as its main process is. A test adds the group here to play
  // a child that outlives it.
  bool groupExists(pid_t group) override { return lingering.count(group) != 0; }
  bool hasEntries(const std::string& directory) override { return queues.count(directory) != 0; }
  bool fullDiskAccess(const std::string& program) override { return program.starts_with("/Granted.app/"); }
  std::optional<PasswdEntry> account(uid_t uid) override {
    // Only uid 501 has an account; a lookup for another uid finds none.
    if (uid != 501) return std::nullopt;
    PasswdEntry alex;
    alex.name = "alex";
    alex.uid = 501;
    alex.gid = 20;
    alex.home = "/Users/alex";
    return alex;
  }
  foundation::Result<VerifiedProgram> openVerified(const std::string& program, const CodeIdentity& identity) override {
    // Recorded before the outcome is decided, so an empty list proves that no check was even
    // attempted.
    verified.push_back(program + " " + identity.identifier + " " + identity.team);
    if (signatureFails) return foundation::fail(program + ": invalid signature (code or signature have been modified)");
    VerifiedProgram opened;
    // A duplicate gives the table a real, non-negative descriptor, and closing it leaves the
    // test's own standard input open.
    opened.fd.reset(::dup(0));
    return opened;
  }
  foundation::Result<SealedCopy> copySealed(const std::string& bundle, const std::string& plist,
                                            const std::string& label) override {
    copied.push_back(bundle + " " + plist + " " + label);
    if (sealedPlist.empty()) return foundation::fail(bundle + ": code object is not signed at all");
    // Just a path made from the label; no directory is created.
    return SealedCopy{"/copies/" + label + ".app", sealedPlist};
  }
  void discardCopy(const std::string& label) override { discarded.push_back(label); }
  void log(const std::string& line) override { logged.push_back(line); }

  // Moves only when a test adds to it, so throttles and timeouts are exact to the millisecond.
  std::int64_t now = 1000000;
  pid_t nextPid = 100;
  std::vector<SpawnSpec> spawned;
  std::vector<int> executedFds;
  std::vector<std::pair<pid_t, int>> signals;
  std::set<pid_t> lingering;
  std::set<std::string> queues;
  std::vector<std::string> verified;
  bool signatureFails = false;
  std::vector<std::string> copied;
  std::vector<std::string> discarded;
  std::string sealedPlist;  // empty: the copy's seal does not hold
  std::vector<std::string> logged;
};

// A job that starts at load, in the system domain unless the test changes it. The program path
// carries the label, so starts can be counted per job, and the exit timeout of 2 seconds is what
// the unload test steps over.
JobSpec spec(const std::string& label, KeepAlive keepAlive = KeepAlive::Never, int throttle = 10) {
  JobSpec spec;
  spec.definition.label = label;
  spec.definition.program = "/usr/bin/" + label;
  spec.definition.runAtLoad = true;
  spec.definition.keepAlive = keepAlive;
  spec.definition.throttleInterval = throttle;
  spec.definition.exitTimeOut = 2;
  spec.plistPath = "/Library/LaunchDaemons/" + label + ".plist";
  return spec;
}

class JobTableTest : public ::testing::Test {
 protected:
  // Declared before the table, which is constructed with it: members are built in this order and
  // destroyed in reverse, so the environment outlives the table.
  FakeEnvironment environment;
  JobTable jobs{environment};
};

TEST_F(JobTableTest, ALabelIsLoadedOncePerDomain) {
  EXPECT_EQ(jobs.load(spec("a")).value(), "system/a");
  const auto again = jobs.load(spec("a"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "system/a is already loaded");
  // The same label in another domain is a different job, gui/501/a beside system/a.
  JobSpec agent = spec("a");
  agent.domain = "gui/501";
  agent.user = 501;
  EXPECT_EQ(jobs.load(agent).value(), "gui/501/a");
  jobs.schedule();
  ASSERT_EQ(environment.spawned.size(), 2u);
  // A user's job runs as that user, with its account's group and home.
  const auto& user = environment.spawned[0].uid ? environment.spawned[0] : environment.spawned[1];
  EXPECT_EQ(user.uid, 501u);
  EXPECT_EQ(user.gid, 20u);
  EXPECT_EQ(user.environment,
            (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/Users/alex", "USER=alex", "LOGNAME=alex"}));
}

// One user fills only its own share: the next job is refused, another user's and the system's
// still load, and a job on its way out holds its place until it has ended.
TEST_F(JobTableTest, AUserHoldsAtMostItsShareOfJobs) {
  auto agentOf = [](uid_t uid, int n) {
    JobSpec agent = spec("job" + std::to_string(n), KeepAlive::Always, 1);
    agent.domain = "gui/" + std::to_string(uid);
    agent.user = uid;
    return agent;
  };
  // Labels job0 to job63 fill the share of 64. The next one is numbered 1000 so that it cannot be
  // refused as a duplicate label.
  for (std::size_t n = 0; n < maxJobsPerUser; ++n) ASSERT_TRUE(jobs.load(agentOf(65534, static_cast<int>(n))));
  const auto refused = jobs.load(agentOf(65534, 1000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "uid 65534 has 64 jobs loaded, the most a user may have");
  // Reuses the label job0, which is free in this user's own domain.
  EXPECT_TRUE(jobs.load(agentOf(501, 0)));
  EXPECT_TRUE(jobs.load(spec("daemon")));
  jobs.schedule();
  ASSERT_TRUE(jobs.unload("gui/65534/job0"));
  EXPECT_FALSE(jobs.load(agentOf(65534, 1000))) << "the job being booted out still runs";
  // Copied out of the entry, because the entry does not outlast the job's end.
  const pid_t first = jobs.find("gui/65534/job0")->pid;
  EXPECT_TRUE(jobs.reaped(first, 0));
  // The place is given back once the main process has been reaped and a tick has found no process
  // left in its group.
  jobs.tick();
  EXPECT_TRUE(jobs.load(agentOf(65534, 1000)));
}

TEST_F(JobTableTest, KeepAliveRestartsNoSoonerThanItsThrottleAndZeroMeansTheDefault) {
  jobs.load(spec("quick", KeepAlive::Always, 1));
  // An interval of 0 would mean restarting without pause. It is ignored with a log line, and the
  // default of ten seconds holds.
  jobs.load(spec("storm", KeepAlive::Always, 0));
  jobs.schedule();
  ASSERT_EQ(environment.spawned.size(), 2u);
  EXPECT_TRUE(std::any_of(environment.logged.begin(), environment.logged.end(),
                          [](const std::string& line) { return line.find("ThrottleInterval 0 is ignored") != std::string::npos; }));
  // Both end at once; "quick" may start again after a second, "storm" only after ten.
  jobs.reaped(100, 0);
  jobs.reaped(101, 0);
  // One hundred steps of 100 ms make exactly ten seconds, and every new process ends in the step
  // that started it.
  for (int step = 0; step < 100; ++step) {
    environment.now += 100;
    jobs.schedule();
    // Goes over all process IDs from 102 each time, so the table is also told again about
    // processes it has already reaped, and must not count that as a new end.
    for (pid_t pid = 102; pid < environment.nextPid; ++pid) jobs.reaped(pid, 0);
  }
  std::map<std::string, int> starts;
  for (const auto& started : environment.spawned) ++starts[started.path];
  // One start at load plus one at each full second from 1 to 10. "storm" becomes due only at the
  // very last step, which gives it two.
  EXPECT_EQ(starts["/usr/bin/quick"], 11) << "once at load and once a second for ten seconds";
  EXPECT_EQ(starts["/usr/bin/storm"], 2) << "at load and after ten seconds";
}

TEST_F(JobTableTest, UnloadAnswersOnceTheWholeProcessGroupIsGone) {
  const auto id = jobs.load(spec("daemon", KeepAlive::Always)).value();
  jobs.schedule();
  ASSERT_EQ(environment.spawned.size(), 1u);
  bool gone = false;
  ASSERT_TRUE(jobs.unload(id, [&] { gone = true; }));
  // The signal goes to the whole group, whose number is that of the job's main process.
  EXPECT_EQ(environment.signals.back(), (std::pair<pid_t, int>{100, SIGTERM}));
  EXPECT_TRUE(jobs.find(id)) << "print finds it until it has ended";
  EXPECT_EQ(jobs.describe(id).value("state", ""), "stopping");
  // The main process ignores SIGTERM: SIGKILL after ExitTimeOut.
  environment.now += 2000;
  jobs.tick();
  EXPECT_EQ(environment.signals.back(), (std::pair<pid_t, int>{100, SIGKILL}));
  // It ended, but a child of its group lingers: no answer yet, and no restart.
  environment.lingering.insert(100);
  // 128 plus the signal number is the shell's way of writing death by signal, here 137.
  ASSERT_TRUE(jobs.reaped(100, 128 + SIGKILL));
  // The label is no longer found although a child still lives; only the callback keeps waiting for
  // the group.
  EXPECT_FALSE(jobs.find(id));
  jobs.tick();
  EXPECT_FALSE(gone);
  // KeepAlive is Always, so a job that was not on its way out would be due for a restart.
  jobs.schedule();
  EXPECT_EQ(environment.spawned.size(), 1u);
  environment.lingering.clear();
  jobs.tick();
  EXPECT_TRUE(gone);

  // A job that does not run: at once.
  bool idleGone = false;
  JobSpec waiting = spec("waiting");
  waiting.definition.runAtLoad = false;
  const auto waitingId = jobs.load(waiting).value();
  EXPECT_TRUE(jobs.unload(waitingId, [&] { idleGone = true; }));
  // Called from within unload itself, as there is no process to wait for and no tick has run.
  EXPECT_TRUE(idleGone);
  EXPECT_FALSE(jobs.unload("system/none", [] {}));
}

TEST_F(JobTableTest, RegisteredDaemonsRunOnlyTheProgramTheirSignatureVouchesFor) {
  JobSpec daemon = spec("signed");
  // With no absolute program, the path is built from the bundle and bundleProgram, as the recorded
  // check shows.
  daemon.definition.program.reset();
  daemon.definition.bundleProgram = "Contents/MacOS/Daemon";
  daemon.bundle = "/Applications/A.app";
  daemon.source = Source::Registration;
  daemon.checkSignature = true;
  daemon.identity = CodeIdentity{"com.example.daemon", "TESTTEAM01"};
  const auto id = jobs.load(daemon).value();
  jobs.schedule();
  // Checked once, with the identity noted at registration, so the program has to match the signer
  // it was registered with and not merely be signed.
  ASSERT_EQ(environment.verified, std::vector<std::string>{"/Applications/A.app/Contents/MacOS/Daemon com.example.daemon TESTTEAM01"});
  ASSERT_EQ(environment.spawned.size(), 1u);
  EXPECT_GE(environment.spawned[0].executableFd, 0) << "it runs the descriptor that was checked";
  jobs.reaped(100, 0);

  // Swapped: refused, logged once, and tried again only after its throttle.
  environment.signatureFails = true;
  jobs.kickstart(id, false);
  EXPECT_EQ(environment.spawned.size(), 1u);
  // 126 is the shell's status for a program that was found but could not be executed. The refusal
  // is reported like an exit, though nothing was started.
  EXPECT_EQ(jobs.describe(id).value("lastExitStatus", 0), 126);
  const auto refusals = [&] {
    return std::count_if(environment.logged.begin(), environment.logged.end(),
                         [](const std::string& line) { return line.find("does not match its registration") != std::string::npos; });
  };
  EXPECT_EQ(refusals(), 1);
  jobs.kickstart(id, false);
  EXPECT_EQ(refusals(), 1) << "the same refusal is logged once";

  // Unsigned when registered: never run, never checked.
  JobSpec unsigned_ = daemon;
  unsigned_.definition.label = "unsigned";
  unsigned_.identity.reset();
  // Cleared so that a check of the unsigned daemon would show. The count of one start also covers
  // the first daemon, which is not kept alive and must not return here.
  environment.verified.clear();
  jobs.load(unsigned_);
  jobs.schedule();
  EXPECT_TRUE(environment.verified.empty());
  EXPECT_EQ(environment.spawned.size(), 1u);
  EXPECT_EQ(jobs.describe("system/unsigned").value("lastExitStatus", 0), 126);
}

// The bundle is its user's: each launch runs by a copy of root's own whose seal held, its plist
// as sealed (not as read when it was loaded), its program the copy's, bound at its own path.
TEST_F(JobTableTest, RegisteredDaemonsRunByTheirSealedCopy) {
  JobSpec daemon = spec("sealed");
  daemon.definition.program.reset();
  daemon.definition.bundleProgram = "Contents/MacOS/Daemon";
  // Present only in the definition as loaded and missing from the sealed plist, so the start
  // reveals which of the two was used.
  daemon.definition.standardOutPath = "/Users/alex/fifo";
  daemon.bundle = "/Applications/A.app";
  daemon.source = Source::Registration;
  daemon.checkSignature = true;
  daemon.identity = CodeIdentity{"com.example.daemon", "TESTTEAM01"};
  daemon.sealedPlist = "Contents/Library/LaunchDaemons/sealed.plist";
  // The label is a parameter so that the same plist can pass for this job's or for another's.
  const auto plistWith = [](const std::string& label) {
    return "<plist><dict><key>Label</key><string>" + label +
           "</string><key>BundleProgram</key><string>Contents/MacOS/Daemon</string></dict></plist>";
  };
  environment.sealedPlist = plistWith("sealed");
  const auto id = jobs.load(daemon).value();
  jobs.schedule();
  EXPECT_EQ(environment.copied,
            std::vector<std::string>{"/Applications/A.app Contents/Library/LaunchDaemons/sealed.plist sealed"});
  // The check reads the program in the copy, while the path it is started under stays the original
  // one.
  EXPECT_EQ(environment.verified, std::vector<std::string>{"/copies/sealed.app/Contents/MacOS/Daemon com.example.daemon TESTTEAM01"});
  ASSERT_EQ(environment.spawned.size(), 1u);
  // Valid only until the next start, which may move the vector's elements; the starts attempted
  // below are all refused.
  const SpawnSpec& run = environment.spawned[0];
  EXPECT_EQ(run.path, "/Applications/A.app/Contents/MacOS/Daemon");
  ASSERT_TRUE(run.boundCopy);
  EXPECT_EQ(run.boundCopy->copy, "/copies/sealed.app");
  EXPECT_EQ(run.boundCopy->original, "/Applications/A.app");
  EXPECT_FALSE(run.standardOutPath) << "the plist as loaded, not as sealed";
  jobs.reaped(100, 0);

  // A seal that does not hold, or a sealed plist of another job: not run.
  for (const std::string& sealed : {std::string(), plistWith("other")}) {
    // The empty string makes the copy itself fail. The other plist copies well but is labelled
    // "other", which does not match the job's "sealed".
    environment.sealedPlist = sealed;
    jobs.kickstart(id, false);
    EXPECT_EQ(environment.spawned.size(), 1u) << sealed;
    EXPECT_EQ(jobs.describe(id).value("lastExitStatus", 0), 126) << sealed;
  }
  // Unloaded: its copy goes with it (an uninstall leaves nothing of the bundle behind).
  EXPECT_TRUE(environment.discarded.empty());
  // The job is not running, so the copy is discarded within this call, without a tick.
  jobs.unload(id);
  EXPECT_EQ(environment.discarded, std::vector<std::string>{"sealed"});
}

TEST_F(JobTableTest, FullDiskAccessIsDecidedAtEachStartAndQueuesStartJobs) {
  JobSpec granted = spec("probe");
  // Lies under the one prefix the fake environment grants, unlike /usr/bin/queue below.
  granted.definition.program = "/Granted.app/Contents/MacOS/probe";
  jobs.load(granted);
  JobSpec queue = spec("queue");
  // Without RunAtLoad, only an entry in its directory can start it, so the first schedule starts
  // the probe alone.
  queue.definition.runAtLoad = false;
  queue.definition.queueDirectories = {"/private/var/run/q"};
  jobs.load(queue);
  jobs.schedule();
  ASSERT_EQ(environment.spawned.size(), 1u);
  EXPECT_FALSE(environment.spawned[0].dropProtectedCapabilities);
  EXPECT_EQ(jobs.nextWakeMs(), environment.now + 1000) << "queue directories are looked at every second";
  // The clock has not moved; this entry alone makes the job due.
  environment.queues.insert("/private/var/run/q");
  jobs.schedule();
  ASSERT_EQ(environment.spawned.size(), 2u);
  // The program has no grant, so it must start without the capabilities that would get it past the
  // protected files.
  EXPECT_TRUE(environment.spawned[1].dropProtectedCapabilities);
  // kickstart -k of a running job: stopped, then started again once it has ended.
  jobs.kickstart("system/queue", true);
  EXPECT_EQ(environment.signals.back(), (std::pair<pid_t, int>{101, SIGTERM}));
  jobs.reaped(101, 128 + SIGTERM);
  // Emptied so that the third start can come only from the kickstart. The clock stands still as
  // well, so it does not wait for the ten-second throttle.
  environment.queues.clear();
  jobs.schedule();
  EXPECT_EQ(environment.spawned.size(), 3u);
}

}  // namespace
}  // namespace macsim::launchd
