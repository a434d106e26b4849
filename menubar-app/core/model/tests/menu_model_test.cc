#include "menubar-app/core/model/menu_model.h"

#include <gtest/gtest.h>

#include "menubar-app/core/model/tests/sources.h"

using core::MenuAction;
using core::MenuItem;
using platform::RegistrationState;

namespace {

// One line per item: "i TITLE" for an information line, "c TITLE" for an enabled command,
// "c- TITLE" for a disabled one, "---" for the separator; " ⌘KEY" after a key equivalent.
std::vector<std::string> lines(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    switch (item.kind) {
      case MenuItem::Kind::separator: out.push_back("---"); continue;
      case MenuItem::Kind::information:
        EXPECT_FALSE(item.enabled) << item.title;
        EXPECT_EQ(item.action, MenuAction::none) << item.title;
        out.push_back("i " + item.title);
        break;
      case MenuItem::Kind::command:
        EXPECT_NE(item.action, MenuAction::none) << item.title;
        out.push_back((item.enabled ? "c " : "c- ") + item.title);
        break;
    }
    if (!item.keyEquivalent.empty()) out.back() += " \u2318" + item.keyEquivalent;
  }
  return out;
}

core::ServerStatus status(bool paired, const std::string& state) {
  core::ServerStatus s;
  s.paired = paired;
  s.state = state;
  s.updatedAt = "2025-01-01T00:00:00Z";
  return s;
}

const std::vector<std::string> tail = {"c Open supervisor log", "c Uninstall Vesprin Server\u2026", "c Quit menu \u2318q"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> menu(std::optional<core::ServerStatus> s, apptest::FakeSources& sources, bool updater = false) {
  return lines(core::menuItems(core::deriveValues(std::move(s)), updater, sources));
}

}  // namespace

TEST(MenuModel, NoStatusFile) {
  apptest::FakeSources sources;
  EXPECT_EQ(menu(std::nullopt, sources),
            concat({"i Starting Vesprin Server\u2026", "i Automatic updates are off for this build", "---",
                    "c- Pause Vesprin Server"},
                   tail));
  // With an updater: no 3c line, and the updater's own item.
  EXPECT_EQ(menu(std::nullopt, sources, true),
            (std::vector<std::string>{"i Starting Vesprin Server\u2026", "---", "c- Pause Vesprin Server",
                                      "c Open supervisor log", "c Check for Updates\u2026",
                                      "c Uninstall Vesprin Server\u2026", "c Quit menu \u2318q"}));
}

TEST(MenuModel, ApprovalNeededKeepsTheOtherLines) {
  apptest::FakeSources sources{RegistrationState::requiresApproval};
  EXPECT_EQ(menu(std::nullopt, sources),
            concat({"i Vesprin Server needs your OK to run", "i Automatic updates are off for this build", "---",
                    "c Allow Vesprin Server to run\u2026", "c- Pause Vesprin Server"},
                   tail));
  auto s = status(true, "online");
  s.version = "1.4.0";
  EXPECT_EQ(menu(s, sources),
            concat({"i Vesprin Server needs your OK to run", "i Version 1.4.0", "i Automatic updates are off for this build",
                    "---", "c Allow Vesprin Server to run\u2026", "c Pause Vesprin Server"},
                   tail));
}

TEST(MenuModel, UnpairedShowsAccessAndPairingButNoControlsOrIsolation) {
  auto s = status(false, "unpaired");
  s.fullDiskAccess = false;
  s.ownerControls = core::OwnerControls{true, true};
  s.qualification = core::Qualification{false, std::nullopt};
  apptest::FakeSources sources{RegistrationState::enabled, false, true};
  EXPECT_EQ(menu(s, sources),
            concat({"i This Mac is not paired", "i Automatic updates are off for this build",
                    "i Sessions need Full Disk Access for Vesprin Server Helper", "c Allow Full Disk Access\u2026", "---",
                    "c Pair this Mac\u2026", "c- Pause Vesprin Server"},
                   tail));
  EXPECT_EQ(sources.autoCheckReads, 0);
}

TEST(MenuModel, OwnerControls) {
  auto s = status(true, "online");
  s.ownerControls = core::OwnerControls{true, false};
  apptest::FakeSources sources;
  EXPECT_EQ(menu(s, sources),
            concat({"i Online: this Mac can run your sphere Computers", "i Automatic updates are off for this build",
                    "i \u26A0\uFE0E Agents can open apps on this Mac", "i Turn these off in Vesprin under Settings > Account",
                    "c Open Privacy & Security settings", "---", "c Pause Vesprin Server"},
                   tail));
  s.ownerControls = core::OwnerControls{true, true};
  sources.isPaused = true;
  EXPECT_EQ(menu(s, sources),
            concat({"i Paused: Computers on this Mac are not offered", "i Automatic updates are off for this build",
                    "i \u26A0\uFE0E Agents can open apps on this Mac",
                    "i \u26A0\uFE0E Members can watch and control this screen",
                    "i Turn these off in Vesprin under Settings > Account", "c Open Privacy & Security settings", "---",
                    "c Resume Vesprin Server"},
                   tail));
  s.ownerControls = core::OwnerControls{false, false};
  sources.isPaused = false;
  EXPECT_EQ(menu(s, sources),
            concat({"i Online: this Mac can run your sphere Computers", "i Automatic updates are off for this build",
                    "---", "c Pause Vesprin Server"},
                   tail));
}

TEST(MenuModel, IsolationLines) {
  const std::string failed =
      "i This Mac didn't pass its isolation checks, so sessions are off. They run again by themselves in a few hours.";
  const std::string soon = "i Checking session isolation shortly. Sessions start once it passes.";
  const std::string online = "i Online: this Mac can run your sphere Computers";
  const std::string updatesOff = "i Automatic updates are off for this build";
  const struct {
    std::string state;
    std::optional<bool> fullDiskAccess;
    bool autoCheckFailed;
    std::vector<std::string> head;
  } cases[] = {
      {"online", true, true, {online, updatesOff, failed, "c Run isolation checks now\u2026"}},
      {"online", std::nullopt, true, {online, updatesOff, failed, "c Run isolation checks now\u2026"}},
      {"online", true, false, {online, updatesOff, soon}},
      {"online",
       false,
       true,
       {online, updatesOff, "i Sessions need Full Disk Access for Vesprin Server Helper", "c Allow Full Disk Access\u2026"}},
      {"checking", true, true, {"i Checking that sessions on this Mac are isolated (about a minute)\u2026", updatesOff}},
  };
  for (const auto& c : cases) {
    auto s = status(true, c.state);
    s.fullDiskAccess = c.fullDiskAccess;
    s.qualification = core::Qualification{false, "reason"};
    apptest::FakeSources sources{RegistrationState::enabled, false, c.autoCheckFailed};
    auto expected = c.head;
    expected.push_back("---");
    expected.push_back("c Pause Vesprin Server");
    EXPECT_EQ(menu(s, sources), concat(expected, tail)) << c.state;
    EXPECT_LE(sources.autoCheckReads, 1);
  }
  // Qualified: no isolation lines and the result file is not read.
  auto s = status(true, "online");
  s.qualification = core::Qualification{true, std::nullopt};
  apptest::FakeSources sources{RegistrationState::enabled, false, true};
  EXPECT_EQ(menu(s, sources), concat({online, updatesOff, "---", "c Pause Vesprin Server"}, tail));
  EXPECT_EQ(sources.autoCheckReads, 0);
}

TEST(MenuModel, UpdateLines) {
  const std::string online = "i Online: this Mac can run your sphere Computers";
  const struct {
    core::UpdateStatus update;
    bool updater;
    std::vector<std::string> middle;
  } cases[] = {
      {{"waiting", std::nullopt}, false, {"i Update ready: installs when sessions finish"}},
      {{"waiting", "2.1.0"}, true, {"i Update 2.1.0 ready: installs when sessions finish"}},
      {{"restarting", "2.1.0"}, false, {"i Installing update 2.1.0\u2026"}},
      {{"restarting", std::nullopt}, false, {"i Installing update\u2026"}},
      {{"Waiting", std::nullopt}, false, {"i Automatic updates are off for this build"}},
      {{"downloading", "2.1.0"}, true, {}},
  };
  for (const auto& c : cases) {
    auto s = status(true, "online");
    s.update = c.update;
    apptest::FakeSources sources;
    std::vector<std::string> expected{online};
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.insert(expected.end(), {"---", "c Pause Vesprin Server", "c Open supervisor log"});
    if (c.updater) expected.push_back("c Check for Updates\u2026");
    expected.insert(expected.end(), {"c Uninstall Vesprin Server\u2026", "c Quit menu \u2318q"});
    EXPECT_EQ(menu(s, sources, c.updater), expected) << c.update.state;
  }
}

TEST(MenuModel, EveryCommandNamesItsAction) {
  auto s = status(false, "unpaired");
  s.fullDiskAccess = false;
  apptest::FakeSources sources{RegistrationState::requiresApproval};
  std::vector<MenuAction> actions;
  for (const auto& item : core::menuItems(core::deriveValues(s), true, sources))
    if (item.kind == MenuItem::Kind::command) actions.push_back(item.action);
  EXPECT_EQ(actions, (std::vector<MenuAction>{MenuAction::showAccess, MenuAction::showSetup, MenuAction::showPairingWindow,
                                              MenuAction::togglePause, MenuAction::openLog, MenuAction::checkForUpdates,
                                              MenuAction::uninstall, MenuAction::terminate}));

  auto paired = status(true, "online");
  paired.ownerControls = core::OwnerControls{false, true};
  paired.qualification = core::Qualification{false, std::nullopt};
  apptest::FakeSources failing{RegistrationState::enabled, false, true};
  actions.clear();
  for (const auto& item : core::menuItems(core::deriveValues(paired), false, failing))
    if (item.kind == MenuItem::Kind::command) actions.push_back(item.action);
  EXPECT_EQ(actions, (std::vector<MenuAction>{MenuAction::runQualification, MenuAction::openPrivacySettings,
                                              MenuAction::togglePause, MenuAction::openLog, MenuAction::uninstall,
                                              MenuAction::terminate}));
}

TEST(StatusItemAppearance, WithAnIcon) {
  const auto look = [](std::optional<core::ServerStatus> s, bool paused) {
    apptest::FakeSources sources{RegistrationState::enabled, paused};
    return core::statusItemAppearance(core::deriveValues(std::move(s)), true, sources);
  };
  auto controls = status(true, "online");
  controls.ownerControls = core::OwnerControls{true, false};
  auto unpairedControls = status(false, "online");
  unpairedControls.ownerControls = core::OwnerControls{true, true};
  const struct {
    std::optional<core::ServerStatus> status;
    bool paused;
    core::StatusItemAppearance expected;
  } cases[] = {
      {std::nullopt, false, {true, "", "Vesprin Server: Starting Vesprin Server\u2026", true}},
      {status(true, "online"), false, {true, "", "Vesprin Server: Online: this Mac can run your sphere Computers", false}},
      {status(true, "online"), true, {true, " Paused", "Vesprin Server: Paused: Computers on this Mac are not offered", false}},
      {controls, false, {true, " \u26A0\uFE0E", "Vesprin Server: Online: this Mac can run your sphere Computers", false}},
      {controls, true, {true, " Paused", "Vesprin Server: Paused: Computers on this Mac are not offered", false}},
      {unpairedControls, false, {true, "", "Vesprin Server: This Mac is not paired", false}},
      {status(true, "checking"), false,
       {true, "", "Vesprin Server: Checking that sessions on this Mac are isolated (about a minute)\u2026", true}},
  };
  for (const auto& c : cases) EXPECT_EQ(look(c.status, c.paused), c.expected) << c.expected.toolTip.value_or("");

  apptest::FakeSources approval{RegistrationState::requiresApproval};
  EXPECT_EQ(core::statusItemAppearance(core::deriveValues(status(true, "online")), true, approval).toolTip,
            "Vesprin Server: Vesprin Server needs your OK to run");
}

TEST(StatusItemAppearance, WithoutAnIconATitleAndNothingElse) {
  auto controls = status(true, "online");
  controls.ownerControls = core::OwnerControls{false, true};
  auto offlineControls = status(true, "offline");
  offlineControls.ownerControls = core::OwnerControls{true, false};
  const struct {
    std::optional<core::ServerStatus> status;
    bool paused;
    const char* title;
  } cases[] = {
      {std::nullopt, true, "Vesprin \u23F8"},        {std::nullopt, false, "Vesprin \u25CB"},
      {controls, false, "Vesprin \u25C9"},           {status(true, "online"), false, "Vesprin \u25CF"},
      {status(false, "online"), false, "Vesprin \u25CF"},
      {offlineControls, false, "Vesprin \u25CB"},    {status(true, "checking"), false, "Vesprin \u25CB"},
  };
  for (const auto& c : cases) {
    apptest::FakeSources sources{RegistrationState::enabled, c.paused};
    const auto look = core::statusItemAppearance(core::deriveValues(c.status), false, sources);
    EXPECT_EQ(look, (core::StatusItemAppearance{false, c.title, std::nullopt, false})) << c.title;
  }
}
