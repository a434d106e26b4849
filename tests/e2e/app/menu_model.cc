// What the application's model says its status item and menu show for the status files under
// a simulated Mac's root, in menu_reader's format:
//   menu_model ROOT STATE [--updater]      STATE: enabled | requiresApproval | notRegistered | notFound
#include <cstdio>
#include <cstring>
#include <string>

#include "menubar-app/core/model/menu_model.h"

namespace {

struct Sources : core::StatusSources {
  Sources(const core::AppPaths& paths, platform::RegistrationState state) : paths(paths), state(state) {}
  bool paused() override { return core::isPaused(paths); }
  platform::RegistrationState supervisorState() override { return state; }
  bool lastAutoCheckFailed() override { return core::lastAutoCheckFailed(paths); }
  const core::AppPaths& paths;
  platform::RegistrationState state;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "--updater") != 0)) {
    std::fputs("usage: menu_model ROOT STATE [--updater]\n", stderr);
    return 64;
  }
  const std::string state = argv[2];
  platform::RegistrationState registration;
  if (state == "enabled") {
    registration = platform::RegistrationState::enabled;
  } else if (state == "requiresApproval") {
    registration = platform::RegistrationState::requiresApproval;
  } else if (state == "notRegistered") {
    registration = platform::RegistrationState::notRegistered;
  } else if (state == "notFound") {
    registration = platform::RegistrationState::notFound;
  } else {
    std::fputs("menu_model: unknown state\n", stderr);
    return 64;
  }
  const auto paths = core::pathsUnder(argv[1], std::string(argv[1]) + "/Applications/Vesprin Server.app");
  Sources sources(paths, registration);
  const auto values = core::deriveValues(core::readStatus(paths));
  // The shipped bundle has its icon, so the item has a tooltip.
  const auto look = core::statusItemAppearance(values, true, sources);
  std::printf("tooltip|%s\n", look.toolTip.value_or("").c_str());
  for (const auto& item : core::menuItems(values, argc == 4, sources)) {
    if (item.kind == core::MenuItem::Kind::separator) {
      std::puts("separator");
      continue;
    }
    std::printf("%s|%s%s\n", item.enabled ? "enabled" : "disabled", item.title.c_str(),
                item.keyEquivalent == "q" ? "|Control+Q" : "");
  }
  return 0;
}
