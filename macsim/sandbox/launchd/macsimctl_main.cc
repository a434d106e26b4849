// /usr/bin/macsimctl: the root service's own commands, for tests and the demo.
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "macsim/client/client.h"
#include "macsim/sandbox/launchd/macsimctl.h"

int main(int argc, char** argv) {
  using namespace macsim::launchd;
  const auto command = parseMacsimctl(std::vector<std::string>(argv + 1, argv + argc));
  if (!command.request) {
    std::fprintf(stderr, "%s\n", command.usageError.c_str());
    return 64;
  }
  // An unregistration that waits for its job takes as long as the job's ExitTimeOut.
  const int timeoutMs = command.request->value("wait", false) ? 120000 : 30000;
  const auto result = macsim::client::request(*command.request, timeoutMs);
  if (!result) {
    std::fprintf(stderr, "macsimctl: %s\n", result.error().c_str());
    return 2;
  }
  const bool ok = result->value("ok", false);
  if (command.json) {
    std::fputs(foundation::jsonLine(*result).value_or("{}\n").c_str(), stdout);
  } else {
    std::fputs(macsimctlText(command, *result).c_str(), ok ? stdout : stderr);
  }
  return ok ? 0 : 1;
}
