#include "menubar-app/onboarding/access_window.h"

#include "menubar-app/core/menu_controller.h"

namespace onboarding {

AccessWindowController::AccessWindowController() : WindowController(std::make_unique<QWidget>()) {}

void AccessWindowController::windowWillClose() {
  if (onClose) onClose();
}

namespace access {

void showAccess(core::MenuController&) {}

void accessCheck(core::MenuController&) {}

}  // namespace access

}  // namespace onboarding
