// Uninstalling from the menu: the confirmation, the tool run in the background behind a
// progress panel, the forced second attempt, and the local clean-up that ends the process.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "menubar-app/core/window_controller.h"
#include "menubar-app/pairing/model/privileged.h"

namespace core {

class MenuController;

// The panel shown while the tool runs: a spinner and two lines, floating above other windows.
// The user cannot close it; dismiss() does when the run is over.
class UninstallProgressWindow : public WindowController {
 public:
  UninstallProgressWindow();

  // Shows the panel centred on the screen, or brings it forward when it shows already.
  void show();
  // Closes the panel.
  void dismiss();
};

namespace uninstall {

// "Uninstall Vesprin Server…".
void uninstall(MenuController& controller);
// One run of the tool with `arguments` behind the progress panel; `completion` gets its outcome
// on the main thread once the panel is closed.
void runUninstall(MenuController& controller, const std::vector<std::string>& arguments,
                  std::function<void(Pairing::Outcome)> completion);
// The local clean-up that ends the process: the registrations, then the bundle to the Trash.
void finishUninstall(MenuController& controller);

}  // namespace uninstall

}  // namespace core
