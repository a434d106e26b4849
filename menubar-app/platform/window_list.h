// The list of windows on screen, as the window server gives it to any application (the Core
// Graphics window list).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One window's entry, each value as the list holds it: absent when the entry has no such key
// or its value is of another type.
struct WindowListEntry {
  std::optional<std::string> ownerName;  // kCGWindowOwnerName
  std::optional<long long> layer;        // kCGWindowLayer: the window level
  // kCGWindowBounds: a dictionary of numbers ("X", "Y", "Width", "Height") in screen
  // coordinates with the origin at the top left of the primary display and y downwards;
  // absent when missing or not a dictionary of numbers.
  std::optional<std::map<std::string, double>> bounds;
  bool operator==(const WindowListEntry&) const = default;
};

class WindowList {
 public:
  virtual ~WindowList() = default;

  // The windows on screen, front to back, desktop elements left out (the list's options
  // on-screen-only and exclude-desktop-elements, relative to no window). Empty when the window
  // server gives no list. Main thread.
  virtual std::vector<WindowListEntry> onScreenWindows() = 0;
};

}  // namespace platform
