#include "menubar-app/core/commands.h"

#include "menubar-app/core/menu_controller.h"

namespace core::commands {

void togglePause(MenuController&) {}

void runQualification(MenuController&) {}

void openLog(MenuController&) {}

void openPrivacySettings(MenuController&) {}

}  // namespace core::commands
