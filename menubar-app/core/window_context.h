// What the application's windows work with: the controller's ports and fixed paths, and the
// application's icon. The ports outlive every window (the controller holds the windows).
#pragma once

#include <QPixmap>

#include "menubar-app/core/model/paths.h"
#include "menubar-app/platform/ports.h"

namespace core {

class MenuController;

struct WindowContext {
  platform::Ports ports;
  AppPaths paths;
  QPixmap appIcon;
};

// The controller's, with the running bundle's icon.
WindowContext windowContextOf(const MenuController& controller);

}  // namespace core
