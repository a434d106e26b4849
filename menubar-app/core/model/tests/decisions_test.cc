// The decisions of the menu commands, uninstall and the one-time prompts, over tables of what
// the files and the tool can say.
#include <gtest/gtest.h>

#include "menubar-app/core/model/commands.h"
#include "menubar-app/core/model/prompts.h"
#include "menubar-app/core/model/uninstall.h"

using platform::Alert;

namespace {

core::ServerStatus status(bool paired, std::optional<bool> fullDiskAccess) {
  core::ServerStatus s;
  s.paired = paired;
  s.state = "online";
  s.fullDiskAccess = fullDiskAccess;
  s.updatedAt = "2025-01-01T00:00:00Z";
  return s;
}

}  // namespace

TEST(Commands, ThePauseVerbComesFromThePausedFlag) {
  EXPECT_EQ(core::commands::pauseVerb(true), "resume");
  EXPECT_EQ(core::commands::pauseVerb(false), "pause");
  EXPECT_EQ(core::commands::pausePrompt("resume"), "Vesprin Server needs your password to resume.");
  EXPECT_EQ(core::commands::pausePrompt("pause"), "Vesprin Server needs your password to pause.");
}

TEST(Commands, OnlyAFailedPauseOrResumeShowsAnAlert) {
  static const struct {
    const char* verb;
    Pairing::Outcome outcome;
    std::optional<Alert> alert;
  } cases[] = {
      {"pause", std::nullopt, std::nullopt},
      {"pause", "", std::nullopt},
      {"resume", "", std::nullopt},
      {"pause", "vesprin-server: could not pause the service",
       Alert{"Couldn\u2019t pause Vesprin Server", "vesprin-server: could not pause the service", {}}},
      {"resume", "The command failed.", Alert{"Couldn\u2019t resume Vesprin Server", "The command failed.", {}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::commands::pauseFailureAlert(c.verb, c.outcome), c.alert) << c.verb << " " << c.outcome.value_or("-");
}

TEST(Commands, TheChecksNeedTheAccessWindowOnlyWhenTheStatusSaysItIsMissing) {
  EXPECT_TRUE(core::commands::checksNeedAccess(status(true, false)));
  EXPECT_TRUE(core::commands::checksNeedAccess(status(false, false)));
  EXPECT_FALSE(core::commands::checksNeedAccess(status(true, true)));
  EXPECT_FALSE(core::commands::checksNeedAccess(status(true, std::nullopt)));
  EXPECT_FALSE(core::commands::checksNeedAccess(std::nullopt));
}

TEST(Commands, EachResultOfTheChecksHasItsAlert) {
  EXPECT_EQ(core::commands::checksResultAlert(std::nullopt),
            (Alert{"This Mac passed the isolation checks", "It can run sessions again.", {}}));
  EXPECT_EQ(core::commands::checksResultAlert(""), std::nullopt);
  // The error text follows exactly as the runner gave it.
  EXPECT_EQ(core::commands::checksResultAlert("vesprin-server: Vesprin Server Helper needs Full Disk Access.\n"),
            (Alert{"This Mac didn't pass the isolation checks",
                   "Sessions stay off. vesprin-server: Vesprin Server Helper needs Full Disk Access.\n",
                   {}}));
  const Alert confirmation = core::commands::checksConfirmation();
  EXPECT_EQ(confirmation.buttons, (std::vector<std::string>{"Run checks", "Cancel"}));
  EXPECT_EQ(confirmation.message, "Check that sessions on this Mac are isolated?");
}

TEST(Uninstall, EachResultOfEitherAttemptLeadsOnItsOwnWay) {
  using namespace core::uninstall;
  EXPECT_TRUE(std::holds_alternative<Finish>(afterFirstAttempt(std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<StayAsBefore>(afterFirstAttempt("")));
  const auto offer = afterFirstAttempt("could not remove this Mac from the account: Vesprin could not be reached.");
  ASSERT_TRUE(std::holds_alternative<OfferForce>(offer));
  EXPECT_EQ(std::get<OfferForce>(offer).alert,
            (Alert{"Couldn't remove this Mac from your Vesprin account",
                   "could not remove this Mac from the account: Vesprin could not be reached.\n\nYou can uninstall "
                   "anyway, then remove the Mac in Vesprin under Settings > Account.",
                   {"Uninstall anyway", "Cancel"}}));

  EXPECT_TRUE(std::holds_alternative<Finish>(afterForcedAttempt(std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<StayAsBefore>(afterForcedAttempt("")));
  const auto failed = afterForcedAttempt("could not remove session user /Users/_vesprin_s5000");
  ASSERT_TRUE(std::holds_alternative<Failed>(failed));
  EXPECT_EQ(std::get<Failed>(failed).alert,
            (Alert{"Uninstall failed", "could not remove session user /Users/_vesprin_s5000", {}}));

  EXPECT_EQ(firstArguments(), (std::vector<std::string>{"uninstall", "--keep-app"}));
  EXPECT_EQ(forcedArguments(), (std::vector<std::string>{"uninstall", "--force", "--keep-app"}));
  EXPECT_EQ(confirmation().buttons, (std::vector<std::string>{"Uninstall", "Cancel"}));
}

TEST(Prompts, EachWindowIsOfferedOnlyWhenItsConditionsHold) {
  using core::prompts::offersAccess;
  using core::prompts::offersPairing;
  static const struct {
    std::optional<core::ServerStatus> status;
    bool otherWindowOpen, shown, pairing, access;
  } cases[] = {
      {std::nullopt, false, false, false, false},
      {status(false, false), false, false, true, false},  // unpaired: pairing first, access waits for it
      {status(false, false), true, false, false, false},  // the approval window (or pairing window) is open
      {status(false, false), false, true, false, false},
      {status(true, false), false, false, false, true},
      {status(true, false), true, false, false, false},
      {status(true, false), false, true, false, false},
      {status(true, std::nullopt), false, false, false, false},
      {status(true, true), false, false, false, false},
  };
  for (const auto& c : cases) {
    const std::string what = (c.status ? std::string(c.status->paired ? "paired" : "unpaired") : "none") +
                             (c.otherWindowOpen ? " open" : "") + (c.shown ? " shown" : "");
    EXPECT_EQ(offersPairing(c.status, c.otherWindowOpen, c.shown), c.pairing) << what;
    EXPECT_EQ(offersAccess(c.status, c.otherWindowOpen, c.shown), c.access) << what;
  }
}

TEST(Prompts, AControlIsExplainedOncePerTimeItIsSwitchedOn) {
  using core::OwnerControls;
  using core::prompts::explain;
  using core::prompts::guiParagraph;
  using core::prompts::screenParagraph;
  using Set = std::vector<std::string>;

  // Refreshes in a row, each with what the stored set was left at.
  static const struct {
    std::optional<OwnerControls> controls;
    std::vector<std::string> paragraphs;
    Set after;
  } steps[] = {
      {OwnerControls{false, false}, {}, {}},
      {OwnerControls{true, true}, {guiParagraph, screenParagraph}, {"gui", "screen"}},
      {OwnerControls{true, true}, {}, {"gui", "screen"}},
      {std::nullopt, {}, {"gui", "screen"}},  // unpaired or unreadable: the set stays as it is
      {OwnerControls{false, true}, {}, {"screen"}},
      {OwnerControls{true, true}, {guiParagraph}, {"screen", "gui"}},
      {OwnerControls{false, false}, {}, {}},
      {OwnerControls{false, true}, {screenParagraph}, {"screen"}},
  };
  std::optional<Set> stored;
  int index = 0;
  for (const auto& step : steps) {
    const auto explanation = explain(step.controls, stored);
    if (!step.controls) {
      EXPECT_EQ(explanation, std::nullopt) << index;
    } else {
      ASSERT_TRUE(explanation) << index;
      EXPECT_EQ(explanation->paragraphs, step.paragraphs) << index;
      stored = explanation->explained;
    }
    EXPECT_EQ(stored.value_or(Set{}), step.after) << index;
    ++index;
  }

  // What was stored is kept as a set, whatever else it holds.
  EXPECT_EQ(explain(OwnerControls{true, false}, Set{"gui", "gui", "later"}),
            (core::prompts::Explanation{{"gui", "later"}, {}}));
}

TEST(Prompts, TheNoticeHasItsParagraphsInOrderAndTheClosingOneLast) {
  const auto notice = core::prompts::ownerControlsNotice({core::prompts::guiParagraph, core::prompts::screenParagraph});
  EXPECT_EQ(notice.message, "You turned on access in Vesprin");
  EXPECT_EQ(notice.informative, std::string(core::prompts::guiParagraph) + "\n\n" + core::prompts::screenParagraph +
                                    "\n\n" + core::prompts::closingParagraph);
  EXPECT_EQ(notice.buttons, (std::vector<std::string>{"OK", "Open Privacy & Security"}));
  EXPECT_EQ(core::prompts::ownerControlsNotice({core::prompts::screenParagraph}).informative,
            std::string(core::prompts::screenParagraph) + "\n\n" + core::prompts::closingParagraph);
}
