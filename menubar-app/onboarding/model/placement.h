// Where the Full Disk Access panel goes beside the System Settings window, decided from the
// window list and the screens alone.
#pragma once

#include <optional>
#include <vector>

#include "menubar-app/platform/window_list.h"

namespace onboarding {

inline constexpr const char* systemSettingsOwner = "System Settings";
// Between the panel and the System Settings window.
inline constexpr double placementGap = 12;

// A rectangle in screen coordinates with the origin at the bottom left of the primary screen
// and y upwards.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  // Inclusive of the bottom and left edges, exclusive of the top and right ones.
  bool contains(double px, double py) const { return px >= x && px < maxX() && py >= y && py < maxY(); }
  bool operator==(const Rect&) const = default;
};

struct Screen {
  Rect frame;
  Rect visibleFrame;  // without the menu bar and the Dock
};

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// The origin (bottom left corner) for a panel of `width` × `height` beside the frontmost
// System Settings window at the normal layer: 12 points to its right, else to its left within
// the visible frame of its screen, its top level with that window's, kept inside that visible
// frame vertically (the top edge wins when the panel is taller). `screens[0]` is the primary
// screen. Absent when there are no screens, no such window, or its bounds are missing or
// malformed: the panel then stays where it is.
std::optional<Point> placementBeside(const std::vector<platform::WindowListEntry>& windows,
                                     const std::vector<Screen>& screens, double width, double height);

}  // namespace onboarding
