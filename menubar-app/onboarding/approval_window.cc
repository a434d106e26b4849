#include "menubar-app/onboarding/approval_window.h"

#include "menubar-app/core/menu_controller.h"

namespace onboarding {

SetupWindowController::SetupWindowController() : WindowController(std::make_unique<QWidget>()) {}

void SetupWindowController::windowWillClose() {
  if (onClose) onClose();
}

namespace approval {

void showSetup(core::MenuController&) {}

void approvalCheck(core::MenuController&) {}

}  // namespace approval

}  // namespace onboarding
