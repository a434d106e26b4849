#include "menubar-app/platform/linux/macsim_window_list.h"

#include "macsim/windowlist/windowlist.h"

namespace platform {

std::vector<WindowListEntry> MacsimWindowList::onScreenWindows() {
  std::vector<WindowListEntry> entries;
  auto windows = macsim::windowlist::readWindowList();
  if (!windows.ok()) return entries;
  for (const auto& window : *windows) {
    WindowListEntry entry;
    entry.ownerName = window.ownerName;
    entry.layer = window.layer;
    entry.bounds = std::map<std::string, double>{{"X", window.bounds.x},
                                                 {"Y", window.bounds.y},
                                                 {"Width", window.bounds.width},
                                                 {"Height", window.bounds.height}};
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace platform
