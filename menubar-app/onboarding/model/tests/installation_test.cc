#include "menubar-app/onboarding/model/installation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "foundation/process.h"
#include "foundation/testing/testing.h"
#include "menubar-app/platform/fakes/fakes.h"

using platform::RegistrationState;

namespace {

const core::AppPaths paths = core::standardPaths("/Users/alex/Downloads/Vesprin Server.app");

Installation::Inputs inputs(bool legacy, const std::string& running, bool owned) {
  return Installation::Inputs{legacy, owned, running, running, 501};
}

const std::string legacyCommands =
    "launchctl bootout system/com.vesprin.server.supervisor 2>/dev/null || true && "
    "for i in $(seq 1 90); do launchctl print system/com.vesprin.server.supervisor >/dev/null 2>&1 || break; sleep 1; "
    "done && "
    "rm -f '/Library/LaunchDaemons/com.vesprin.server.supervisor.plist' /Library/LaunchAgents/com.vesprin.server.menu.plist && "
    "launchctl bootout gui/501/com.vesprin.server.menu 2>/dev/null || true";
const std::string copyCommands =
    "rm -rf '/Applications/Vesprin Server.app.next' && "
    "ditto '/Users/alex/Downloads/Vesprin Server.app' '/Applications/Vesprin Server.app.next' && "
    "rm -rf '/Applications/Vesprin Server.app' && "
    "mv '/Applications/Vesprin Server.app.next' '/Applications/Vesprin Server.app'";
const std::string chownCommand = "chown -R 501:staff '/Applications/Vesprin Server.app'";
const std::string installPrompt = "Vesprin Server needs your password to install itself in Applications.";
const std::string replacePrompt = "Vesprin Server needs your password to replace the previous installation.";

}  // namespace

TEST(InstallationPlan, TheFiveSituations) {
  const std::string installed = "/Applications/Vesprin Server.app";
  const std::string downloads = "/Users/alex/Downloads/Vesprin Server.app";
  EXPECT_EQ(Installation::plan(inputs(false, installed, true), paths), std::nullopt);
  EXPECT_EQ(Installation::plan(inputs(false, installed, false), paths), (Installation::Plan{chownCommand, installPrompt}));
  for (const bool owned : {false, true}) {
    EXPECT_EQ(Installation::plan(inputs(false, downloads, owned), paths),
              (Installation::Plan{copyCommands + " && " + chownCommand, installPrompt}));
    EXPECT_EQ(Installation::plan(inputs(true, installed, owned), paths),
              (Installation::Plan{legacyCommands + " && " + chownCommand, replacePrompt}));
    EXPECT_EQ(Installation::plan(inputs(true, downloads, owned), paths),
              (Installation::Plan{legacyCommands + " && " + copyCommands + " && " + chownCommand, replacePrompt}));
  }
}

TEST(InstallationPlan, ABundlePathWithASingleQuoteReachesDittoUnchanged) {
  auto in = inputs(false, "/Users/alex/o'brien/Vesprin Server.app", false);
  const auto plan = Installation::plan(in, paths);
  ASSERT_TRUE(plan);
  EXPECT_NE(plan->commandLine.find("ditto '/Users/alex/o'\\''brien/Vesprin Server.app' '/Applications/Vesprin "
                                   "Server.app.next'"),
            std::string::npos)
      << plan->commandLine;
  // What /bin/sh makes of that word.
  const auto echoed = foundation::runProcess(
      "/bin/sh", {"-c", "printf %s '/Users/alex/o'\\''brien/Vesprin Server.app'"}, {"PATH=/usr/bin:/bin"},
      foundation::OutputCapture::Separate);
  EXPECT_EQ(echoed.output, "/Users/alex/o'brien/Vesprin Server.app");
}

class InstallationFiles : public ::testing::Test {
 protected:
  // Each context refers to paths and a process of its own, kept here.
  Installation::Context context(const std::string& bundle) {
    paths.push_back(core::pathsUnder(dir.path(), bundle));
    processes.push_back(core::Process{bundle, {}, ::getuid()});
    return Installation::Context(paths.back(), processes.back(), ports);
  }

  vesprin_testing::TempDir dir{"vesprin-installation"};
  fakes::Events events;
  fakes::FakeScriptExecution scripts{events};
  fakes::FakeServiceManagement services{events};
  fakes::FakeAlerts alerts{events};
  fakes::FakeSystemLog log{events};
  const platform::Ports ports{.scripts = &scripts, .services = &services, .alerts = &alerts, .log = &log};
  std::deque<core::AppPaths> paths;
  std::deque<core::Process> processes;
};

TEST_F(InstallationFiles, TheFiveInputs) {
  const std::string installed = dir / "Applications/Vesprin Server.app";
  auto c = context(dir / "Applications/./Other/../Vesprin Server.app");
  auto in = Installation::readInputs(c);
  EXPECT_FALSE(in.legacy);
  EXPECT_FALSE(in.owned);  // no installed copy
  EXPECT_EQ(in.runningPath, installed);
  EXPECT_EQ(in.bundlePath, dir / "Applications/./Other/../Vesprin Server.app");
  EXPECT_EQ(in.userId, ::getuid());
  EXPECT_TRUE(Installation::inApplications(c));

  ASSERT_EQ(::mkdir((dir / "Applications").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(installed.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "Library").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "Library/LaunchDaemons").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(c.paths.legacySupervisorPlist.c_str(), 0755), 0);  // a directory counts
  in = Installation::readInputs(c);
  EXPECT_TRUE(in.legacy);
  EXPECT_TRUE(in.owned);
  processes.back().userId = ::getuid() + 1;
  EXPECT_FALSE(Installation::readInputs(c).owned);

  EXPECT_FALSE(Installation::inApplications(context(dir / "Downloads/Vesprin Server.app")));
}

TEST_F(InstallationFiles, InPlaceRunsNothing) {
  ASSERT_EQ(::mkdir((dir / "Applications").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "Applications/Vesprin Server.app").c_str(), 0755), 0);
  auto c = context(dir / "Applications/Vesprin Server.app");
  EXPECT_TRUE(Installation::prepare(c));
  EXPECT_TRUE(scripts.scripts.empty());
  EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(InstallationFiles, PrepareOutcomes) {
  using Kind = platform::ScriptRun::Kind;
  const auto run = [](Kind kind, std::optional<long long> number, std::optional<std::string> message) {
    platform::ScriptRun r;
    r.kind = kind;
    r.number = number;
    r.message = std::move(message);
    return r;
  };
  struct Case {
    platform::ScriptRun run;
    bool continues;
    std::optional<std::string> alert;
  };
  std::vector<Case> cases;
  cases.push_back({run(Kind::succeeded, std::nullopt, std::nullopt), true, std::nullopt});
  cases.push_back({run(Kind::failed, -128, "User canceled."), false, std::nullopt});
  cases.push_back({run(Kind::failed, 1, "ditto: cannot copy"), false, "ditto: cannot copy"});
  cases.push_back({run(Kind::failed, -60005, "The administrator user name or password was incorrect."), false,
                   "The administrator user name or password was incorrect."});
  cases.push_back({run(Kind::notPrepared, std::nullopt, std::nullopt), false, "Could not prepare the command."});
  for (const auto& c : cases) {
    scripts.scripts.clear();
    alerts.shown.clear();
    scripts.inProcessResults = {c.run};
    auto ctx = context(dir / "Downloads/Vesprin Server.app");
    EXPECT_EQ(Installation::prepare(ctx), c.continues);
    ASSERT_EQ(scripts.scripts.size(), 1u);
    EXPECT_NE(scripts.scripts[0].find(" with prompt \"" + installPrompt + "\""), std::string::npos);
    if (c.alert) {
      EXPECT_EQ(alerts.shown, (std::vector<platform::Alert>{{"Vesprin Server couldn\u2019t install itself", *c.alert, {}}}));
    } else {
      EXPECT_TRUE(alerts.shown.empty());
    }
  }
}

namespace {

struct Registration : ::testing::Test {
  Installation::Context context(bool reregister = false) {
    processes.push_back(core::Process{"/Applications/Vesprin Server.app",
                                      {"/Applications/Vesprin Server.app/Contents/MacOS/Vesprin Server"}, 0});
    if (reregister) processes.back().arguments.push_back("--reregister");
    Installation::Context c(paths, processes.back(), ports);
    c.waits = Installation::Waits{std::chrono::milliseconds(2000), 20, std::chrono::milliseconds(1)};
    return c;
  }
  fakes::Events events;
  fakes::FakeServiceManagement services{events};
  fakes::FakeSystemLog log{events};
  const platform::Ports ports{.services = &services, .log = &log};
  const core::AppPaths paths = core::standardPaths("/Applications/Vesprin Server.app");
  std::deque<core::Process> processes;
};

}  // namespace

TEST_F(Registration, LoginItemThenSupervisor) {
  services.app->state = RegistrationState::notRegistered;
  services.app->registerError = "no login items here";  // ignored
  services.supervisor->state = RegistrationState::notRegistered;
  auto c = context();
  EXPECT_EQ(Installation::registerServices(c, Installation::reregisterRequested(c)), std::nullopt);
  EXPECT_EQ(events.all(), (std::vector<std::string>{"status app: notRegistered", "register app",
                                                    "status supervisor: notRegistered", "register supervisor"}));
  EXPECT_EQ(services.daemonsAskedFor, std::vector<std::string>{"com.vesprin.server.supervisor.plist"});
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(Registration, EnabledOrWaitingIsLeftAlone) {
  for (const auto state : {RegistrationState::enabled, RegistrationState::requiresApproval}) {
    events.clear();
    services.app->state = RegistrationState::enabled;
    services.supervisor->state = state;
    auto c = context();
    EXPECT_EQ(Installation::registerServices(c, false), std::nullopt);
    EXPECT_EQ(events.all(), (std::vector<std::string>{"status app: enabled",
                                                      std::string("status supervisor: ") + fakes::stateName(state)}));
  }
}

TEST_F(Registration, AFailureIsLoggedAndReturned) {
  services.app->state = RegistrationState::enabled;
  services.supervisor->state = RegistrationState::notFound;
  services.supervisor->registerError = "The launchd property list was not found.";
  auto c = context();
  EXPECT_EQ(Installation::registerServices(c, false), "The launchd property list was not found.");
  EXPECT_EQ(log.lines, std::vector<std::string>{"Vesprin Server: registering the supervisor failed: The launchd "
                                                "property list was not found."});
}

// A release that records the daemon as needing approval yet answers the registration with an
// error: nothing to show. Any other state after the error keeps the failure.
TEST_F(Registration, AnErrorAfterWhichApprovalIsNeededIsNoFailure) {
  struct Case {
    std::optional<RegistrationState> after;
    bool failure;
  };
  for (const auto& c : {Case{RegistrationState::requiresApproval, false}, Case{RegistrationState::notRegistered, true},
                        Case{RegistrationState::enabled, true}, Case{std::nullopt, true}}) {
    events.clear();
    log.lines.clear();
    services.app->state = RegistrationState::enabled;
    services.supervisor->state = RegistrationState::notRegistered;
    services.supervisor->registerError = "Operation not permitted";
    services.supervisor->stateAfterFailedRegister = c.after;
    auto context = this->context(true);
    const auto outcome = Installation::registerServices(context, true);
    if (c.failure) {
      EXPECT_EQ(outcome, "Operation not permitted");
      EXPECT_EQ(log.lines, std::vector<std::string>{"Vesprin Server: registering the supervisor failed: Operation not "
                                                    "permitted"});
    } else {
      EXPECT_EQ(outcome, std::nullopt);
      EXPECT_TRUE(log.lines.empty());
    }
  }
}

TEST_F(Registration, AgainUnregistersWaitsForTheJobAndRegistersAnew) {
  services.app->state = RegistrationState::enabled;
  services.supervisor->state = RegistrationState::enabled;
  services.supervisor->readsUntilGone = 3;  // the job takes three reads to end
  auto c = context(true);
  ASSERT_TRUE(Installation::reregisterRequested(c));
  EXPECT_EQ(Installation::registerServices(c, true), std::nullopt);
  // Twenty passes (three while the job ends), the read that decides, the registration.
  std::vector<std::string> expected{"status app: enabled", "unregister with completion supervisor"};
  for (int i = 0; i < 3; ++i) expected.push_back("status supervisor: enabled");
  for (int i = 0; i < 17 + 1; ++i) expected.push_back("status supervisor: notRegistered");
  expected.push_back("register supervisor");
  EXPECT_EQ(events.all(), expected);
}

TEST_F(Registration, TheWaitEndsWhenNoAnswerComes) {
  services.supervisor->state = RegistrationState::enabled;
  services.supervisor->answerUnregistration = false;
  services.supervisor->readsUntilGone = 1000;  // never gone
  auto c = context();
  c.waits = Installation::Waits{std::chrono::milliseconds(300), 20, std::chrono::milliseconds(10)};
  const auto started = std::chrono::steady_clock::now();
  Installation::unregisterAndWait(c);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(300 + 20 * 10));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(services.supervisor->statusReads(), 20);
}

TEST_F(Registration, UnregisterBothIgnoringFailures) {
  services.supervisor->unregisterError = "not registered";
  auto c = context();
  Installation::unregister(c);
  EXPECT_EQ(events.all(), (std::vector<std::string>{"unregister supervisor", "unregister app"}));
}
