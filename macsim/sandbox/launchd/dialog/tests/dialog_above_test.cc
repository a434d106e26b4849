// The dialog program on an X server with no window manager, as in the simulated Mac: another
// window mapped over it (an application's progress panel) does not hide it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "macsim/windowlist/testing/xvfb.h"

namespace {

// The viewable children of the root window, bottom to top.
std::vector<xcb_window_t> viewable(xcb_connection_t* connection, xcb_window_t root) {
  std::vector<xcb_window_t> windows;
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
  if (tree == nullptr) return windows;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, children[i]), nullptr);
    if (attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE) windows.push_back(children[i]);
    std::free(attributes);
  }
  std::free(tree);
  return windows;
}

bool within(int ms, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

TEST(DialogAbove, AWindowMappedOverTheDialogDoesNotHideIt) {
  macsim::testing::Xvfb server("800x600x24");
  if (server.display().empty()) GTEST_SKIP() << "no Xvfb";
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  const pid_t dialog = ::fork();
  if (dialog == 0) {
    ::dup2(input[0], 0);
    ::setenv("DISPLAY", server.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::execl(MACSIM_AUTHORIZATION_DIALOG, MACSIM_AUTHORIZATION_DIALOG, "--prompt", "p", "--user-name", "Alex",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);

  xcb_connection_t* connection = xcb_connect(server.display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(connection), 0);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  std::optional<xcb_window_t> shown;
  EXPECT_TRUE(within(20000, [&] {
    const auto windows = viewable(connection, screen->root);
    if (!windows.empty()) shown = windows.back();
    return shown.has_value();
  })) << "the dialog did not show";

  // A panel over the whole screen, as an application without a window manager maps one.
  const xcb_window_t panel = xcb_generate_id(connection);
  const uint32_t white = screen->white_pixel;
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, panel, screen->root, 0, 0, screen->width_in_pixels,
                    screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                    &white);
  xcb_map_window(connection, panel);
  xcb_flush(connection);
  if (shown) {
    EXPECT_TRUE(within(5000, [&] {
      const auto windows = viewable(connection, screen->root);
      return windows.size() >= 2 && windows.back() == *shown;
    })) << "the dialog stayed under the panel";
  }
  xcb_disconnect(connection);
  ::close(input[1]);
  ::kill(dialog, SIGTERM);
  ::waitpid(dialog, nullptr, 0);
}

}  // namespace
