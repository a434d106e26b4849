// The window list of the simulated Mac (what CGWindowListCopyWindowInfo answers with the options
// on-screen-only and exclude-desktop-elements), read from the X server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/result.h"

namespace macsim::windowlist {

// The property our own programs may set on a top-level window (UTF8_STRING) to give the owner
// name it shows in the list; without it the class part of WM_CLASS is the owner name (what Qt
// sets from QCoreApplication::applicationName).
inline constexpr const char* ownerNameProperty = "_MACSIM_OWNER_NAME";

// Window levels as macOS numbers them.
inline constexpr int normalLayer = 0;
inline constexpr int floatingLayer = 3;
inline constexpr int modalPanelLayer = 8;
inline constexpr int dockLayer = 20;
inline constexpr int statusLayer = 25;
inline constexpr int popUpMenuLayer = 101;
inline constexpr int helpLayer = 200;
inline constexpr int draggingLayer = 500;

struct Bounds {
  int x = 0, y = 0, width = 0, height = 0;  // screen coordinates: origin top left, y down
  bool operator==(const Bounds&) const = default;
};

struct WindowInfo {
  std::uint32_t number = 0;  // the X window
  std::string ownerName;
  int ownerPid = 0;          // 0 when unknown
  std::string name;          // the title
  Bounds bounds;
  int layer = normalLayer;
};

// What the X server says about one window below the root, and its client window's properties.
struct RawWindow {
  std::uint32_t id = 0;
  bool viewable = false;
  bool inputOnly = false;
  bool overrideRedirect = false;
  Bounds bounds;  // translated to root coordinates, border included
  std::optional<std::string> ownerProperty;
  std::optional<std::string> wmClass;  // the class part ("instance\0class\0")
  std::optional<std::string> title;    // _NET_WM_NAME, else WM_NAME
  std::optional<int> pid;              // _NET_WM_PID
  std::optional<std::string> processName;  // of pid, where it can be read
  std::vector<std::string> types;      // _NET_WM_WINDOW_TYPE atom names
  std::vector<std::string> states;     // _NET_WM_STATE atom names
};

// The layer a window is shown at: above-state → floating, modal → modal panel, a dock → dock,
// notifications → status, menus and other override-redirect windows → pop-up menu, tooltips →
// help, drag images → dragging; the highest that applies, else normal.
int layerOf(const RawWindow& window);

// The list entry for `window`; absent when it is not on screen (unmapped, input only, no area)
// or a desktop element. Owner name: the property, else WM_CLASS's class, else the process name.
std::optional<WindowInfo> describe(const RawWindow& window);

// The on-screen windows of `display` ("" for $DISPLAY), front to back. Fails when the display
// cannot be reached.
foundation::Result<std::vector<WindowInfo>> readWindowList(const std::string& display = "");

// The list as CGWindowListCopyWindowInfo's dictionaries: kCGWindowNumber, kCGWindowOwnerName,
// kCGWindowOwnerPID, kCGWindowName, kCGWindowLayer, kCGWindowBounds {X, Y, Width, Height}.
foundation::Json toJson(const std::vector<WindowInfo>& windows);

}  // namespace macsim::windowlist
