#include "menubar-app/core/commands.h"

#include "menubar-app/core/menu_controller.h"
#include "menubar-app/core/model/commands.h"
#include "menubar-app/core/model/paths.h"

namespace core::commands {

void togglePause(MenuController& controller) {
  const std::string verb = pauseVerb(isPaused(controller.paths()));
  const auto outcome = Pairing::runPrivileged(*controller.ports().scripts, controller.paths().serverCommand, {verb},
                                              pausePrompt(verb));
  if (const auto alert = pauseFailureAlert(verb, outcome)) controller.ports().alerts->runModal(*alert);
  controller.refresh();
}

void runQualification(MenuController& controller) {
  if (checksNeedAccess(readStatus(controller.paths()))) {
    controller.showAccess();
    return;
  }
  controller.ports().application->activate();
  if (controller.ports().alerts->runModal(checksConfirmation()) != 0) return;
  const auto outcome = Pairing::runPrivileged(*controller.ports().scripts, controller.paths().serverCommand,
                                              {qualifyArgument}, qualifyPrompt);
  const auto alert = checksResultAlert(outcome);
  if (!alert) return;
  controller.ports().alerts->runModal(*alert);
  controller.refreshAfter(std::chrono::milliseconds(refreshAfterChecksMs));
}

void openLog(MenuController& controller) {
  // A missing log is no message of ours: the result is not looked at.
  (void)controller.ports().workspace->openFile(controller.paths().logFile);
}

void openPrivacySettings(MenuController& controller) {
  (void)controller.ports().workspace->openURL(privacySettingsURL);
}

}  // namespace core::commands
