#include "menubar-app/onboarding/model/placement.h"

#include <algorithm>

namespace onboarding {

namespace {

double entryOf(const std::map<std::string, double>& bounds, const char* key) {
  const auto found = bounds.find(key);
  return found == bounds.end() ? 0 : found->second;
}

}  // namespace

std::optional<Point> placementBeside(const std::vector<platform::WindowListEntry>& windows,
                                     const std::vector<Screen>& screens, double width, double height) {
  if (screens.empty()) return std::nullopt;
  const auto settings = std::find_if(windows.begin(), windows.end(), [](const platform::WindowListEntry& entry) {
    return entry.ownerName == systemSettingsOwner && entry.layer == 0;
  });
  if (settings == windows.end() || !settings->bounds) return std::nullopt;
  const double x = entryOf(*settings->bounds, "X");
  const double y = entryOf(*settings->bounds, "Y");
  const double w = entryOf(*settings->bounds, "Width");

  // The window list counts y down from the primary display's top.
  const double top = screens.front().frame.maxY() - y;
  const auto screen = std::find_if(screens.begin(), screens.end(),
                                   [&](const Screen& s) { return s.frame.contains(x + 1, top - 1); });
  const Rect& visible = (screen == screens.end() ? screens.front() : *screen).visibleFrame;

  double nx = x + w + placementGap;
  if (nx + width > visible.maxX()) nx = std::max(visible.minX(), x - width - placementGap);
  double ny = top - height;
  ny = std::max(visible.minY(), ny);
  ny = std::min(visible.maxY() - height, ny);
  return Point{nx, ny};
}

}  // namespace onboarding
