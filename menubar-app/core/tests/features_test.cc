// The controller's features on fakes of every port: the menu commands, uninstall with the tool
// run in the background (the child's answers scripted, and held where a test needs the run
// to last), and the one-time prompts.
#include <QPointer>
#include <QWidget>

#include <future>

#include "menubar-app/core/model/paths.h"
#include "menubar-app/core/model/prompts.h"
#include "menubar-app/core/tests/controller_fixture.h"

using core_testing::spin;
using platform::OsascriptRun;
using platform::ScriptRun;

namespace {

const char* const pairedStatus =
    R"({"paired":true,"state":"online","paused":false,"updatedAt":"2025-01-01T00:00:00Z")";

ScriptRun failedRun(long long number, std::string message) {
  ScriptRun run;
  run.kind = ScriptRun::Kind::failed;
  run.number = number;
  run.message = std::move(message);
  return run;
}

OsascriptRun osascriptCancelled() { return {true, 1, "0:120: execution error: User canceled. (-128)\n"}; }
OsascriptRun osascriptFailed(const std::string& message) {
  return {true, 1, "0:120: execution error: vesprin-server: " + message + " (1)\n"};
}

class Features : public core_testing::ControllerTest {
 protected:
  std::unique_ptr<core::MenuController> started(const std::string& status = "") {
    auto controller = make(installed);
    if (!status.empty()) vesprin_testing::writeFile(controller->paths().statusFile, status);
    controller->start();
    spin();
    events.clear();
    alerts.shown.clear();
    return controller;
  }

  // The events that are not status reads of a refresh.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (auto& event : events.all())
      if (event.rfind("status ", 0) != 0) out.push_back(event);
    return out;
  }

  bool menuShows(const core::MenuController& controller, const std::string& title) const {
    for (const auto& item : controller.shownItems())
      if (item.title == title) return true;
    return false;
  }

  void installTool(const core::MenuController& controller) {
    vesprin_testing::writeFile(controller.paths().serverCommand, "#!/bin/sh\n", 0755);
  }
};

}  // namespace

TEST_F(Features, PauseOrResumeFollowsThePausedFlagAndRefreshesWhateverTheOutcome) {
  static const struct {
    bool paused;
    std::optional<ScriptRun> run;
    std::optional<std::string> alert;
  } cases[] = {
      {false, std::nullopt, std::nullopt},
      {true, std::nullopt, std::nullopt},
      {false, failedRun(-128, "User canceled."), std::nullopt},
      {false, failedRun(1, "vesprin-server: could not pause the service"), "Couldn\u2019t pause Vesprin Server"},
      {true, failedRun(1, "vesprin-server: could not resume the service"), "Couldn\u2019t resume Vesprin Server"},
  };
  for (const auto& c : cases) {
    auto controller = started(pairedStatus);
    const std::string verb = c.paused ? "resume" : "pause";
    if (c.paused) vesprin_testing::writeFile(controller->paths().pausedFile, "");
    scripts.inProcessResults.clear();
    if (c.run) scripts.inProcessResults.push_back(*c.run);
    scripts.scripts.clear();
    // The menu still says what it said at the last refresh.
    EXPECT_TRUE(menuShows(*controller, "Pause Vesprin Server")) << verb;

    controller->togglePause();
    ASSERT_EQ(scripts.scripts.size(), 1u) << verb;
    EXPECT_EQ(scripts.scripts[0], "do shell script \"'" + controller->paths().serverCommand + "' '" + verb +
                                      "'\" with prompt \"Vesprin Server needs your password to " + verb +
                                      ".\" with administrator privileges");
    ASSERT_EQ(alerts.shown.size(), c.alert ? 1u : 0u) << verb;
    if (c.alert) {
      EXPECT_EQ(alerts.shown[0].message, *c.alert);
      EXPECT_EQ(alerts.shown[0].informative, *c.run->message);
    }
    EXPECT_TRUE(menuShows(*controller, c.paused ? "Resume Vesprin Server" : "Pause Vesprin Server")) << verb;
    ::unlink(controller->paths().pausedFile.c_str());
  }
}

TEST_F(Features, TheIsolationChecksOpenTheAccessWindowWhileTheAccessIsMissing) {
  auto controller = started(R"({"paired":true,"state":"online","paused":false,"fullDiskAccess":false,"updatedAt":"t"})");
  controller->runQualification();
  EXPECT_TRUE(controller->accessWindow);
  EXPECT_TRUE(alerts.shown.empty());
  EXPECT_TRUE(scripts.scripts.empty());
}

TEST_F(Features, TheIsolationChecksAskFirstThenShowTheirResult) {
  static const struct {
    const char* status;  // none, or without the access field: the checks are offered
    int answer;
    std::optional<ScriptRun> run;
    std::vector<std::string> alerts;
    std::string informative;
  } cases[] = {
      {"", 1, std::nullopt, {"Check that sessions on this Mac are isolated?"}, ""},
      {pairedStatus, 0, std::nullopt,
       {"Check that sessions on this Mac are isolated?", "This Mac passed the isolation checks"},
       "It can run sessions again."},
      {"", 0, failedRun(-128, "User canceled."), {"Check that sessions on this Mac are isolated?"}, ""},
      {pairedStatus, 0, failedRun(1, "vesprin-server: The service configuration is readable by other users."),
       {"Check that sessions on this Mac are isolated?", "This Mac didn't pass the isolation checks"},
       "Sessions stay off. vesprin-server: The service configuration is readable by other users."},
  };
  for (const auto& c : cases) {
    auto controller = started(c.status);
    scripts.scripts.clear();
    scripts.inProcessResults.clear();
    if (c.run) scripts.inProcessResults.push_back(*c.run);
    alerts.answers = {c.answer};
    controller->runQualification();
    std::vector<std::string> shown;
    for (const auto& alert : alerts.shown) shown.push_back(alert.message);
    EXPECT_EQ(shown, c.alerts);
    EXPECT_EQ(scripts.scripts.size(), c.answer == 0 ? 1u : 0u);
    if (c.answer == 0) {
      EXPECT_NE(scripts.scripts[0].find("'qualify'\" with prompt \"Vesprin Server needs your password to run the "
                                        "isolation checks.\""),
                std::string::npos);
    }
    if (shown.size() == 2) {
      EXPECT_EQ(alerts.shown[1].informative, c.informative);
    }
    EXPECT_FALSE(controller->accessWindow);
    EXPECT_EQ(actions().front(), "activate");
  }
}

TEST_F(Features, TheMenuRefreshesFiveSecondsAfterTheChecksResult) {
  auto controller = started(pairedStatus);
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> later;
  controller->after = [&](std::chrono::milliseconds delay, std::function<void()> step) {
    later.emplace_back(delay, std::move(step));
  };
  controller->runQualification();
  ASSERT_EQ(alerts.shown.size(), 2u);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].first, std::chrono::milliseconds(5000));
  // Not before: the refresh is the one asked for, once the alert is dismissed.
  vesprin_testing::writeFile(controller->paths().pausedFile, "");
  EXPECT_FALSE(menuShows(*controller, "Resume Vesprin Server"));
  later[0].second();
  EXPECT_TRUE(menuShows(*controller, "Resume Vesprin Server"));

  // A cancelled password request asks for no refresh.
  later.clear();
  scripts.inProcessResults = {failedRun(-128, "User canceled.")};
  controller->runQualification();
  EXPECT_TRUE(later.empty());
}

TEST_F(Features, TheLogAndThePrivacySettingsOpenThroughTheWorkspace) {
  auto controller = started();
  workspace.openError = "The file does not exist.";  // shows nothing
  controller->openLog();
  controller->openPrivacySettings();
  EXPECT_EQ(workspace.openedFiles, (std::vector<std::string>{controller->paths().logFile}));
  EXPECT_EQ(workspace.openedURLs, (std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy"}));
  EXPECT_TRUE(alerts.shown.empty());
}

// --- Uninstall

TEST_F(Features, UninstallWithoutTheToolOnlyUnregistersTrashesAndQuits) {
  auto controller = started();
  controller->uninstall();
  spin();
  EXPECT_EQ(actions(), (std::vector<std::string>{"activate", "alert: Uninstall Vesprin Server?",
                                                 "unregister supervisor", "unregister app", "trash " + installed,
                                                 "terminate"}));
  EXPECT_EQ(alerts.shown[0].informative,
            "This removes the Mac from your Vesprin account, stops its sessions and removes Vesprin Server. Sphere "
            "checkouts stay in /Library/Application Support/Vesprin Server/spheres.");
}

TEST_F(Features, UninstallCancelledAtTheConfirmationDoesNothing) {
  auto controller = started();
  installTool(*controller);
  alerts.answers = {1};
  controller->uninstall();
  spin();
  EXPECT_EQ(actions(), (std::vector<std::string>{"activate", "alert: Uninstall Vesprin Server?"}));
}

TEST_F(Features, UninstallRunsTheToolBehindThePanelAndEachResultLeadsOn) {
  const std::string firstScript = "do shell script \"'" + (dir / "usr/local/bin/vesprin-server") +
                                  "' 'uninstall' '--keep-app'\" with prompt \"Vesprin Server needs your password to "
                                  "uninstall.\" with administrator privileges";
  const std::string forcedScript = "do shell script \"'" + (dir / "usr/local/bin/vesprin-server") +
                                   "' 'uninstall' '--force' '--keep-app'\" with prompt \"Vesprin Server needs your "
                                   "password to uninstall.\" with administrator privileges";
  const std::vector<std::string> finish = {"unregister supervisor", "unregister app", "trash " + installed,
                                           "terminate"};
  static const struct {
    const char* what;
    std::vector<OsascriptRun> runs;
    std::deque<int> answers;
    std::vector<std::string> alerts;
    bool finished;
  } cases[] = {
      {"success", {{true, 0, ""}}, {0}, {"Uninstall Vesprin Server?"}, true},
      {"cancelled password", {osascriptCancelled()}, {0}, {"Uninstall Vesprin Server?"}, false},
      {"error, then Cancel",
       {osascriptFailed("could not remove this Mac from the account: Vesprin could not be reached.")},
       {0, 1},
       {"Uninstall Vesprin Server?", "Couldn't remove this Mac from your Vesprin account"},
       false},
      {"error, then forced success",
       {osascriptFailed("could not remove this Mac from the account: Vesprin could not be reached."), {true, 0, ""}},
       {0, 0},
       {"Uninstall Vesprin Server?", "Couldn't remove this Mac from your Vesprin account"},
       true},
      {"error, then forced, cancelled",
       {osascriptFailed("could not remove this Mac from the account: Vesprin could not be reached."),
        osascriptCancelled()},
       {0, 0},
       {"Uninstall Vesprin Server?", "Couldn't remove this Mac from your Vesprin account"},
       false},
      {"error, then forced failure",
       {osascriptFailed("could not remove this Mac from the account: Vesprin could not be reached."),
        osascriptFailed("could not remove session user /Users/_vesprin_s5000: Vesprin Server Helper needs Full Disk "
                        "Access.")},
       {0, 0},
       {"Uninstall Vesprin Server?", "Couldn't remove this Mac from your Vesprin account", "Uninstall failed"},
       false},
  };
  for (const auto& c : cases) {
    auto controller = started();
    installTool(*controller);
    scripts.scripts.clear();
    scripts.osascriptResults.assign(c.runs.begin(), c.runs.end());
    alerts.answers = c.answers;
    // The panel shows while each run lasts, and is gone once the run has answered.
    controller->uninstall();
    const auto panelShown = [&] {
      return controller->uninstallProgress && controller->uninstallProgress->window()->isVisible();
    };
    EXPECT_TRUE(panelShown()) << c.what;
    EXPECT_TRUE(vesprin_testing::eventually([&] {
      spin(10);
      return scripts.osascriptResults.empty() && !controller->uninstallProgress;
    })) << c.what;
    spin();

    std::vector<std::string> shown;
    for (const auto& alert : alerts.shown) shown.push_back(alert.message);
    EXPECT_EQ(shown, c.alerts) << c.what;
    std::vector<std::string> expectedScripts = {firstScript};
    if (c.runs.size() == 2) expectedScripts.push_back(forcedScript);
    EXPECT_EQ(scripts.scripts, expectedScripts) << c.what;
    const auto all = actions();
    const bool finished = std::search(all.begin(), all.end(), finish.begin(), finish.end()) != all.end();
    EXPECT_EQ(finished, c.finished) << c.what;
    EXPECT_EQ(application.terminations, c.finished ? 1 : 0) << c.what;
    EXPECT_EQ(workspace.trashed.size(), c.finished ? 1u : 0u) << c.what;
    if (shown.size() >= 2) {
      EXPECT_EQ(alerts.shown[1].informative,
                "vesprin-server: could not remove this Mac from the account: Vesprin could not be reached.\n\nYou can "
                "uninstall anyway, then remove the Mac in Vesprin under Settings > Account.")
          << c.what;
    }
    if (shown.size() == 3) {
      EXPECT_EQ(alerts.shown[2].informative,
                "vesprin-server: could not remove session user /Users/_vesprin_s5000: Vesprin Server Helper needs Full "
                "Disk Access.");
    }
    application.terminations = 0;
    workspace.trashed.clear();
  }
}

TEST_F(Features, ASecondUninstallWhileTheToolRunsOnlyBringsThePanelForward) {
  auto controller = started();
  installTool(*controller);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  scripts.whileOsascriptRuns = [released] { released.wait(); };
  controller->uninstall();
  ASSERT_TRUE(controller->uninstallProgress);
  QPointer<QWidget> panel = controller->uninstallProgress->window();
  EXPECT_EQ(panel->windowTitle(), "Vesprin Server");
  EXPECT_EQ(panel->size(), QSize(340, 96));
  // The panel cannot be closed by the user.
  panel->close();
  EXPECT_TRUE(panel->isVisible());
  spin(100);
  // The menu stays usable meanwhile.
  controller->refresh();

  controller->uninstall();
  EXPECT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(controller->uninstallProgress->window(), panel.data());
  EXPECT_TRUE(panel->isVisible());

  release.set_value();
  EXPECT_TRUE(vesprin_testing::eventually([&] {
    spin(10);
    return application.terminations == 1;
  }));
  EXPECT_FALSE(controller->uninstallProgress);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(panel);
  EXPECT_EQ(scripts.scripts.size(), 1u);
}

TEST_F(Features, TheBundleGoesToTheTrashAndTheProcessEndsEvenWhenTheTrashRefuses) {
  auto controller = started();
  workspace.trashError = "cannot move it to the Trash: it is on another volume";
  controller->finishUninstall();
  spin();
  EXPECT_EQ(actions(), (std::vector<std::string>{"unregister supervisor", "unregister app", "trash " + installed,
                                                 "terminate"}));
}

// --- The one-time prompts

TEST_F(Features, TheAccessWindowIsOfferedOnceAfterTheRefreshAndWaitsForThePairingWindow) {
  auto controller = started();
  vesprin_testing::writeFile(controller->paths().statusFile,
                             R"({"paired":true,"state":"online","paused":false,"fullDiskAccess":false,"updatedAt":"t"})");

  // Held back while the pairing window is open.
  auto pairing = std::make_unique<Pairing::PairingWindowController>("https://vesprin.example", std::nullopt, windowContext());
  pairing->window()->show();
  controller->pairingWindow.hold(std::move(pairing));
  controller->refresh();
  spin();
  EXPECT_FALSE(controller->accessWindow);
  EXPECT_FALSE(defaults.booleans.count("fullDiskAccessPromptShown"));
  controller->pairingWindow.release();

  controller->refresh();
  EXPECT_FALSE(controller->accessWindow);  // opened after the refresh, from the main queue
  EXPECT_TRUE(defaults.booleans.at("fullDiskAccessPromptShown"));
  spin();
  ASSERT_TRUE(controller->accessWindow);
  controller->accessWindow->close();
  EXPECT_FALSE(controller->accessWindow);
  controller->refresh();
  spin();
  EXPECT_FALSE(controller->accessWindow);
}

TEST_F(Features, ThePairingPromptWaitsForTheApprovalWindowAndIsOfferedOnce) {
  auto controller = started();
  vesprin_testing::writeFile(controller->paths().statusFile,
                             R"({"paired":false,"state":"unpaired","paused":false,"updatedAt":"t"})");
  auto setup = std::make_unique<onboarding::SetupWindowController>(windowContext(), *services.supervisor);
  setup->window()->show();
  controller->setupWindow.hold(std::move(setup));
  controller->refresh();
  EXPECT_FALSE(defaults.booleans.count("pairingPromptShown"));
  controller->setupWindow.release();
  controller->refresh();
  EXPECT_TRUE(defaults.booleans.at("pairingPromptShown"));
  defaults.booleans.clear();
  defaults.booleans["pairingPromptShown"] = true;
  controller->refresh();
  EXPECT_EQ(defaults.booleans.size(), 1u);
}

TEST_F(Features, AnOwnerControlSwitchedOnIsExplainedInOneNoticeOncePerTimeItIsOn) {
  auto controller = started();
  const auto withControls = [&](bool paired, bool gui, bool screen) {
    vesprin_testing::writeFile(controller->paths().statusFile,
                               std::string(R"({"paired":)") + (paired ? "true" : "false") +
                                   R"(,"state":"online","paused":false,"updatedAt":"t","ownerControls":{"gui":)" +
                                   (gui ? "true" : "false") + R"(,"screen":)" + (screen ? "true" : "false") + "}}");
    controller->refresh();
    EXPECT_TRUE(alerts.shown.empty());  // the notice comes after the refresh
    spin();
  };

  alerts.answers = {core::prompts::openPrivacySettingsButton};
  withControls(true, true, true);
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0], core::prompts::ownerControlsNotice({core::prompts::guiParagraph,
                                                                 core::prompts::screenParagraph}));
  EXPECT_EQ(workspace.openedURLs, (std::vector<std::string>{core::privacySettingsURL}));
  EXPECT_EQ(actions().front(), "activate");
  alerts.shown.clear();

  withControls(true, true, true);
  EXPECT_TRUE(alerts.shown.empty());
  withControls(false, false, false);  // unpaired: the set stays as it is
  EXPECT_TRUE(alerts.shown.empty());
  EXPECT_EQ(defaults.stringArrays.at("explainedOwnerControls"), (std::vector<std::string>{"gui", "screen"}));

  withControls(true, false, true);
  EXPECT_TRUE(alerts.shown.empty());
  withControls(true, true, true);
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].informative,
            std::string(core::prompts::guiParagraph) + "\n\n" + core::prompts::closingParagraph);
  EXPECT_EQ(workspace.openedURLs.size(), 1u);  // "OK" this time
}
