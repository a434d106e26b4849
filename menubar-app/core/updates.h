// The application's side of its software updates: the updater exists only when the
// information dictionary names an update feed, and the menu's "Check for Updates…" is its own
// check.
#pragma once

namespace core {

class MenuController;

// The software-update framework's standard updater controller, as the application holds it.
class UpdaterController {
 public:
  virtual ~UpdaterController() = default;

  // The check the user asks for; the framework shows what it finds in its own window.
  virtual void checkForUpdates() = 0;
};

namespace updates {

// The step of start-up that sets up updaterController.
void startUpdater(MenuController& controller);
// "Check for Updates…".
void checkForUpdates(MenuController& controller);

}  // namespace updates

}  // namespace core
