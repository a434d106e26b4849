#include "menubar-app/core/window_context.h"

#include "menubar-app/core/menu_controller.h"
#include "menubar-app/core/window_style.h"

namespace core {

WindowContext windowContextOf(const MenuController& controller) {
  return WindowContext{controller.ports(), controller.paths(), applicationIcon(controller.process().bundlePath)};
}

}  // namespace core
