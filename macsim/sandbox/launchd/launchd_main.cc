// /usr/libexec/macsim/launchd: the simulated Mac's root service, in the foreground.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "macsim/sandbox/launchd/service.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto options = macsim::launchd::parseServiceArguments(args);
  if (!options) {
    std::fprintf(stderr, "launchd: %s\nusage: launchd [--root DIR] [--console-uid UID]\n", options.error().c_str());
    return 64;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "launchd: must run as root\n");
    return 1;
  }
  return macsim::launchd::runService(*options);
}
