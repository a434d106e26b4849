#include "macsim/windowlist/windowlist.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "macsim/windowlist/testing/xvfb.h"

namespace macsim::windowlist {
namespace {

TEST(WindowList, LayersAndOwnersFromWhatTheServerSays) {
  static const struct {
    std::vector<std::string> types, states;
    bool overrideRedirect;
    int layer;
  } layers[] = {
      {{}, {}, false, normalLayer},
      {{"_NET_WM_WINDOW_TYPE_UTILITY"}, {}, false, normalLayer},
      {{"_NET_WM_WINDOW_TYPE_UTILITY"}, {"_NET_WM_STATE_ABOVE"}, false, floatingLayer},
      {{"_NET_WM_WINDOW_TYPE_DIALOG"}, {"_NET_WM_STATE_MODAL"}, false, modalPanelLayer},
      {{"_NET_WM_WINDOW_TYPE_DOCK"}, {}, false, dockLayer},
      {{"_NET_WM_WINDOW_TYPE_POPUP_MENU"}, {}, true, popUpMenuLayer},
      {{}, {}, true, popUpMenuLayer},
      {{"_NET_WM_WINDOW_TYPE_TOOLTIP"}, {}, true, helpLayer},
      {{"_NET_WM_WINDOW_TYPE_DND"}, {}, true, draggingLayer},
  };
  for (const auto& c : layers) {
    RawWindow w;
    w.types = c.types;
    w.states = c.states;
    w.overrideRedirect = c.overrideRedirect;
    EXPECT_EQ(layerOf(w), c.layer) << (c.types.empty() ? "" : c.types[0]);
  }

  RawWindow w;
  w.viewable = true;
  w.bounds = {1, 2, 3, 4};
  w.processName = "vesprin";
  EXPECT_EQ(describe(w)->ownerName, "vesprin");
  w.wmClass = "Vesprin Server";
  EXPECT_EQ(describe(w)->ownerName, "Vesprin Server");
  w.ownerProperty = "System Settings";
  EXPECT_EQ(describe(w)->ownerName, "System Settings");

  RawWindow hidden = w;
  hidden.viewable = false;
  RawWindow empty = w;
  empty.bounds.width = 0;
  RawWindow desktop = w;
  desktop.types = {"_NET_WM_WINDOW_TYPE_DESKTOP"};
  RawWindow inputOnly = w;
  inputOnly.inputOnly = true;
  for (const auto& off : {hidden, empty, desktop, inputOnly}) EXPECT_FALSE(describe(off));
}

// Windows made by hand on an X server of the test's own.
class WindowListOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (server.display().empty()) GTEST_SKIP() << "no Xvfb to run an X server";
    c = xcb_connect(server.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  }
  void TearDown() override {
    if (c != nullptr) xcb_disconnect(c);
  }
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t value = reply->atom;
    std::free(reply);
    return value;
  }
  xcb_window_t window(int x, int y, int width, int height, bool overrideRedirect = false) {
    const xcb_window_t id = xcb_generate_id(c);
    const std::uint32_t values[] = {overrideRedirect ? 1u : 0u};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, values);
    return id;
  }
  void text(xcb_window_t w, const char* property, const std::string& value, const char* type = "UTF8_STRING") {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(property), atom(type), 8,
                        static_cast<std::uint32_t>(value.size()), value.data());
  }
  void atoms(xcb_window_t w, const char* property, const char* value) {
    const xcb_atom_t a = atom(value);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(property), XCB_ATOM_ATOM, 32, 1, &a);
  }

  macsim::testing::Xvfb server;
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
};

TEST_F(WindowListOnX, EveryVisibleWindowFrontToBackWithOwnerBoundsAndLayer) {
  const xcb_window_t settings = window(100, 50, 800, 600);
  text(settings, "WM_CLASS", std::string("System Settings\0System Settings\0", 32), "STRING");
  text(settings, "_NET_WM_NAME", "Full Disk Access");
  const std::uint32_t pid = 4242;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, settings, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);

  const xcb_window_t panel = window(912, 50, 400, 420);
  text(panel, "WM_CLASS", std::string("vesprin\0Vesprin Server\0", 23), "STRING");
  atoms(panel, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE");

  const xcb_window_t finder = window(30, 700, 500, 150);
  text(finder, "WM_CLASS", std::string("finder\0Finder-ish\0", 18), "STRING");
  text(finder, ownerNameProperty, "Finder");

  const xcb_window_t menu = window(920, 80, 200, 100, true);
  const xcb_window_t unmapped = window(0, 0, 50, 50);
  text(unmapped, "WM_CLASS", std::string("x\0Hidden\0", 9), "STRING");
  for (xcb_window_t w : {settings, panel, finder, menu}) xcb_map_window(c, w);
  // The Finder window is raised above System Settings.
  const std::uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(c, finder, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  xcb_flush(c);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // a round trip

  const auto list = readWindowList(server.display());
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].number, menu);
  EXPECT_EQ((*list)[0].layer, popUpMenuLayer);
  EXPECT_EQ((*list)[1].ownerName, "Vesprin Server");
  EXPECT_EQ((*list)[1].layer, floatingLayer);
  EXPECT_EQ((*list)[2].ownerName, "Finder");
  EXPECT_EQ((*list)[2].bounds, (Bounds{30, 700, 500, 150}));
  const WindowInfo& s = (*list)[3];
  EXPECT_EQ(s.ownerName, "System Settings");
  EXPECT_EQ(s.name, "Full Disk Access");
  EXPECT_EQ(s.ownerPid, 4242);
  EXPECT_EQ(s.layer, normalLayer);
  EXPECT_EQ(s.bounds, (Bounds{100, 50, 800, 600}));

  const auto json = toJson(*list);
  EXPECT_EQ(json[3]["kCGWindowOwnerName"], "System Settings");
  EXPECT_EQ(json[3]["kCGWindowBounds"], (foundation::Json{{"X", 100}, {"Y", 50}, {"Width", 800}, {"Height", 600}}));
  EXPECT_EQ(json[3]["kCGWindowLayer"], 0);

  EXPECT_FALSE(readWindowList(":999").ok());
}

}  // namespace
}  // namespace macsim::windowlist
