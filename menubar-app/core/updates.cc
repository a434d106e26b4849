#include "menubar-app/core/updates.h"

#include "menubar-app/core/menu_controller.h"
#include "menubar-app/core/model/updates.h"

namespace core::updates {

void startUpdater(MenuController& controller) {
  if (controller.updaterController) return;
  platform::SoftwareUpdate* framework = controller.ports().updates;
  if (framework == nullptr || !framework->feedURL()) return;
  controller.updaterController = framework->startUpdater(controller);
}

void checkForUpdates(MenuController& controller) {
  if (controller.updaterController) controller.updaterController->checkForUpdates();
}

std::set<std::string> allowedChannels(MenuController& controller) {
  return core::allowedChannels(bundleRelease(controller.paths()));
}

bool installUpdateOnQuit(MenuController&, const std::function<void()>& installNow) {
  installNow();
  return true;
}

}  // namespace core::updates
