// The background-service approval window: it asks the user to allow the background service in
// System Settings and notices the approval by itself.
#pragma once

#include <functional>

#include "menubar-app/core/window_controller.h"

namespace core {
class MenuController;
}

namespace onboarding {

class SetupWindowController : public core::WindowController {
 public:
  SetupWindowController();

  // Called when the window is about to close; the owner sets it.
  std::function<void()> onClose;

 private:
  void windowWillClose() override;
};

namespace approval {

// "Allow Vesprin Server to run…", the approval check and a pairing link that finds the
// supervisor not enabled.
void showSetup(core::MenuController& controller);
// The first start-up check: the supervisor registration requires approval.
void approvalCheck(core::MenuController& controller);

}  // namespace approval

}  // namespace onboarding
