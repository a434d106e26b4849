// macsim-windowlist [--display DISPLAY]: the window list, as JSON, front to back.
#include <iostream>
#include <string>

#include "macsim/windowlist/windowlist.h"

int main(int argc, char** argv) {
  std::string display;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--display" && i + 1 < argc) {
      display = argv[++i];
    } else {
      std::cerr << "usage: macsim-windowlist [--display DISPLAY]\n";
      return 64;
    }
  }
  const auto list = macsim::windowlist::readWindowList(display);
  if (!list.ok()) {
    std::cerr << "macsim-windowlist: " << list.error() << "\n";
    return 1;
  }
  std::cout << macsim::windowlist::toJson(*list).dump() << "\n";
  return 0;
}
