// The Full Disk Access window: it guides the user to give the helper Full Disk Access, offers
// the helper as a tile to drag into the list, and notices the grant from the helper's status
// file.
#pragma once

#include <functional>

#include "menubar-app/core/window_controller.h"

namespace core {
class MenuController;
}

namespace onboarding {

class AccessWindowController : public core::WindowController {
 public:
  AccessWindowController();

  // Called when the window is about to close; the owner sets it.
  std::function<void()> onClose;

 private:
  void windowWillClose() override;
};

namespace access {

// "Allow Full Disk Access…", the "--access" check, the isolation checks while the access is
// missing, and the one-time prompt.
void showAccess(core::MenuController& controller);
// The third start-up check: the "--access" switch.
void accessCheck(core::MenuController& controller);

}  // namespace access

}  // namespace onboarding
