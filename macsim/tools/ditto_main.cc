// /usr/bin/ditto of the simulated Mac: ditto [options] SRC [SRC...] DST.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "macsim/tools/ditto.h"

int main(int argc, char** argv) {
  // Options about resource forks, extended attributes, ACLs and quarantine have nothing to
  // act on here; accept them as the real tool does.
  static const char* const ignored[] = {"--noacl", "--acl", "--norsrc", "--rsrc",
                                        "--noextattr", "--extattr", "--noqtn", "--qtn",
                                        "-V", "-v"};
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    bool known = false;
    for (const char* option : ignored) known = known || arg == option;
    if (known) continue;
    if (arg.size() > 1 && arg[0] == '-' && operands.empty()) {
      std::fprintf(stderr, "ditto: unknown option %s\n", arg.c_str());
      return 1;
    }
    operands.push_back(arg);
  }
  if (operands.size() < 2) {
    std::fputs("usage: ditto [ <options> ] src [ ... src ] dst\n", stderr);
    return 1;
  }
  macsim::CopyOptions options;
  options.superuser = ::geteuid() == 0;
  const auto errors =
      operands.size() == 2
          ? macsim::copyTree(operands[0], operands[1], options)
          : macsim::copyInto({operands.begin(), operands.end() - 1}, operands.back(), options);
  for (const auto& error : errors) std::fprintf(stderr, "ditto: %s\n", error.c_str());
  return errors.empty() ? 0 : 1;
}
