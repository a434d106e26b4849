// The menu commands that act on the service without a window of their own: pause and resume,
// the isolation checks on demand, the supervisor log and the Privacy & Security settings.
#pragma once

namespace core {

class MenuController;

namespace commands {

// "Pause Vesprin Server" / "Resume Vesprin Server".
void togglePause(MenuController& controller);
// "Run isolation checks now…".
void runQualification(MenuController& controller);
// "Open supervisor log".
void openLog(MenuController& controller);
// "Open Privacy & Security settings".
void openPrivacySettings(MenuController& controller);

}  // namespace commands

}  // namespace core
