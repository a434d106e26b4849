// The window list through the simulated Mac's window list library (read from the X server of
// the application's display).
#pragma once

#include "menubar-app/platform/window_list.h"

namespace platform {

class MacsimWindowList : public WindowList {
 public:
  std::vector<WindowListEntry> onScreenWindows() override;
};

}  // namespace platform
