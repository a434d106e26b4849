#include "menubar-app/core/updates.h"

#include "menubar-app/core/menu_controller.h"

namespace core::updates {

void startUpdater(MenuController&) {}

void checkForUpdates(MenuController& controller) {
  if (controller.updaterController) controller.updaterController->checkForUpdates();
}

}  // namespace core::updates
