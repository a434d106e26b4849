// /usr/sbin/chown of the simulated Mac: chown [-R [-H|-L|-P]] [-h] [-f] OWNER[:GROUP] PATH...
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/file_io.h"
#include "macsim/tools/chown.h"

namespace {

int usage() {
  std::fputs("usage: chown [-fhv] [-R [-H | -L | -P]] owner[:group] file ...\n", stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  macsim::ChownOptions options;
  options.keepSetId = ::geteuid() == 0;
  bool quiet = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;
    for (std::size_t k = 1; k < arg.size(); ++k) {
      switch (arg[k]) {
        case 'R': options.recursive = true; break;
        case 'h': options.noFollow = true; break;
        case 'P': break;  // the default: no link is followed under -R
        case 'f': quiet = true; break;
        case 'v': break;
        default:
          std::fprintf(stderr, "chown: illegal option -- %c\n", arg[k]);
          return usage();
      }
    }
  }
  if (argc - i < 2) return usage();

  const auto passwd = foundation::readFileFollowing("/etc/passwd", 16 << 20).value_or("");
  const auto group = foundation::readFileFollowing("/etc/group", 16 << 20).value_or("");
  const auto owner = macsim::parseOwnerSpec(argv[i], passwd, group);
  if (!owner) {
    std::fprintf(stderr, "chown: %s\n", owner.error().c_str());
    return 1;
  }
  bool failed = false;
  for (int p = i + 1; p < argc; ++p) {
    // -f: failures to change are neither reported nor counted in the exit status.
    for (const auto& message : macsim::changeOwner(argv[p], *owner, options)) {
      if (quiet) continue;
      std::fprintf(stderr, "chown: %s\n", message.c_str());
      failed = true;
    }
  }
  return failed ? 1 : 0;
}
