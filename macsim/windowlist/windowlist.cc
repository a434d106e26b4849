#include "macsim/windowlist/windowlist.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "foundation/file_io.h"
#include "foundation/text.h"

namespace macsim::windowlist {

namespace {

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

template <typename T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
XcbReply<T> own(T* reply) {
  return XcbReply<T>(reply, &std::free);
}

// One connection and the atoms it needs.
class Reader {
 public:
  explicit Reader(xcb_connection_t* connection) : c_(connection) {}

  xcb_atom_t atom(const std::string& name) {
    if (const auto it = atoms_.find(name); it != atoms_.end()) return it->second;
    auto reply = own(xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, name.size(), name.c_str()), nullptr));
    const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    atoms_[name] = value;
    return value;
  }

  std::string atomName(xcb_atom_t value) {
    if (const auto it = names_.find(value); it != names_.end()) return it->second;
    auto reply = own(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, value), nullptr));
    std::string name;
    if (reply)
      name.assign(xcb_get_atom_name_name(reply.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
    names_[value] = name;
    return name;
  }

  // The property's bytes and its format; absent when the window has none.
  struct Property {
    std::string bytes;
    std::uint8_t format = 0;
    xcb_atom_t type = XCB_ATOM_NONE;
  };
  std::optional<Property> property(xcb_window_t window, const std::string& name) {
    const xcb_atom_t which = atom(name);
    if (which == XCB_ATOM_NONE) return std::nullopt;
    auto reply = own(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window, which, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 16), nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
    Property p;
    p.format = reply->format;
    p.type = reply->type;
    const int length = xcb_get_property_value_length(reply.get());
    p.bytes.assign(static_cast<const char*>(xcb_get_property_value(reply.get())), static_cast<std::size_t>(length));
    return p;
  }

  std::optional<std::string> text(xcb_window_t window, const std::string& name) {
    auto p = property(window, name);
    if (!p || p->format != 8) return std::nullopt;
    return p->bytes;
  }

  std::vector<std::string> atomList(xcb_window_t window, const std::string& name) {
    std::vector<std::string> out;
    auto p = property(window, name);
    if (!p || p->format != 32) return out;
    for (std::size_t i = 0; i + 4 <= p->bytes.size(); i += 4) {
      xcb_atom_t value;
      std::memcpy(&value, p->bytes.data() + i, 4);
      out.push_back(atomName(value));
    }
    return out;
  }

  std::vector<xcb_window_t> children(xcb_window_t window) {
    std::vector<xcb_window_t> out;
    auto reply = own(xcb_query_tree_reply(c_, xcb_query_tree(c_, window), nullptr));
    if (!reply) return out;
    const xcb_window_t* list = xcb_query_tree_children(reply.get());
    out.assign(list, list + xcb_query_tree_children_length(reply.get()));
    return out;
  }

  bool isClient(xcb_window_t window) {
    return property(window, "WM_STATE") || property(window, "WM_CLASS") || property(window, ownerNameProperty);
  }

  // The window holding the client's properties: the top-level itself, or one below it (a
  // window manager's frame holds the client).
  xcb_window_t client(xcb_window_t top) {
    if (isClient(top)) return top;
    std::vector<xcb_window_t> level{top};
    for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
      std::vector<xcb_window_t> next;
      for (xcb_window_t w : level)
        for (xcb_window_t child : children(w)) {
          if (isClient(child)) return child;
          next.push_back(child);
        }
      level = std::move(next);
    }
    return top;
  }

  RawWindow raw(xcb_window_t root, xcb_window_t top) {
    RawWindow w;
    w.id = top;
    auto attributes = own(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, top), nullptr));
    if (!attributes) return w;
    w.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    w.inputOnly = attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY;
    w.overrideRedirect = attributes->override_redirect != 0;
    auto geometry = own(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, top), nullptr));
    auto origin = own(xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, top, root, 0, 0), nullptr));
    if (geometry && origin) {
      const int border = geometry->border_width;
      w.bounds = {origin->dst_x - border, origin->dst_y - border, geometry->width + 2 * border,
                  geometry->height + 2 * border};
    }
    const xcb_window_t client = this->client(top);
    w.ownerProperty = text(client, ownerNameProperty);
    if (auto wmClass = text(client, "WM_CLASS")) {
      // "instance\0class\0"
      const auto end = wmClass->find('\0');
      if (end != std::string::npos) {
        std::string name = wmClass->substr(end + 1);
        if (const auto nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
        if (!name.empty()) w.wmClass = name;
      }
    }
    w.title = text(client, "_NET_WM_NAME");
    if (!w.title) w.title = text(client, "WM_NAME");
    if (auto pid = property(client, "_NET_WM_PID"); pid && pid->format == 32 && pid->bytes.size() >= 4) {
      std::uint32_t value;
      std::memcpy(&value, pid->bytes.data(), 4);
      w.pid = static_cast<int>(value);
      if (auto comm = foundation::readFileFollowing("/proc/" + std::to_string(value) + "/comm", 256))
        w.processName = std::string(foundation::trimWhitespace(*comm));
    }
    w.types = atomList(client, "_NET_WM_WINDOW_TYPE");
    w.states = atomList(client, "_NET_WM_STATE");
    return w;
  }

 private:
  xcb_connection_t* c_;
  std::map<std::string, xcb_atom_t> atoms_;
  std::map<xcb_atom_t, std::string> names_;
};

}  // namespace

int layerOf(const RawWindow& window) {
  int layer = normalLayer;
  const auto atLeast = [&](int value) { layer = std::max(layer, value); };
  if (has(window.states, "_NET_WM_STATE_ABOVE")) atLeast(floatingLayer);
  if (has(window.states, "_NET_WM_STATE_MODAL")) atLeast(modalPanelLayer);
  if (has(window.types, "_NET_WM_WINDOW_TYPE_DOCK")) atLeast(dockLayer);
  if (has(window.types, "_NET_WM_WINDOW_TYPE_NOTIFICATION")) atLeast(statusLayer);
  for (const char* menu : {"_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
                           "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_COMBO"})
    if (has(window.types, menu)) atLeast(popUpMenuLayer);
  if (has(window.types, "_NET_WM_WINDOW_TYPE_TOOLTIP")) atLeast(helpLayer);
  if (has(window.types, "_NET_WM_WINDOW_TYPE_DND")) atLeast(draggingLayer);
  if (window.overrideRedirect) atLeast(popUpMenuLayer);
  return layer;
}

std::optional<WindowInfo> describe(const RawWindow& window) {
  if (!window.viewable || window.inputOnly || window.bounds.width <= 0 || window.bounds.height <= 0)
    return std::nullopt;
  if (has(window.types, "_NET_WM_WINDOW_TYPE_DESKTOP")) return std::nullopt;
  WindowInfo info;
  info.number = window.id;
  if (window.ownerProperty && !window.ownerProperty->empty()) {
    info.ownerName = *window.ownerProperty;
  } else if (window.wmClass) {
    info.ownerName = *window.wmClass;
  } else if (window.processName) {
    info.ownerName = *window.processName;
  }
  info.ownerName = foundation::repairUTF8(info.ownerName);
  info.ownerPid = window.pid.value_or(0);
  info.name = foundation::repairUTF8(window.title.value_or(""));
  info.bounds = window.bounds;
  info.layer = layerOf(window);
  return info;
}

foundation::Result<std::vector<WindowInfo>> readWindowList(const std::string& display) {
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
  const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> closer(connection, &xcb_disconnect);
  if (connection == nullptr || xcb_connection_has_error(connection) != 0) {
    const char* shown = display.empty() ? std::getenv("DISPLAY") : display.c_str();
    return foundation::fail(std::string("cannot open display ") + (shown != nullptr ? shown : "(none)"));
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return foundation::fail("the display has no such screen");
  const xcb_window_t root = screens.data->root;

  Reader reader(connection);
  std::vector<WindowInfo> list;
  auto tops = reader.children(root);  // bottom to top
  std::reverse(tops.begin(), tops.end());
  for (xcb_window_t top : tops)
    if (auto info = describe(reader.raw(root, top))) list.push_back(std::move(*info));
  // Higher layers are in front whatever the stacking order says.
  std::stable_sort(list.begin(), list.end(), [](const WindowInfo& a, const WindowInfo& b) { return a.layer > b.layer; });
  return list;
}

foundation::Json toJson(const std::vector<WindowInfo>& windows) {
  foundation::Json list = foundation::Json::array();
  for (const auto& w : windows)
    list.push_back({{"kCGWindowNumber", w.number},
                    {"kCGWindowOwnerName", w.ownerName},
                    {"kCGWindowOwnerPID", w.ownerPid},
                    {"kCGWindowName", w.name},
                    {"kCGWindowLayer", w.layer},
                    {"kCGWindowBounds",
                     {{"X", w.bounds.x}, {"Y", w.bounds.y}, {"Width", w.bounds.width}, {"Height", w.bounds.height}}}});
  return list;
}

}  // namespace macsim::windowlist
