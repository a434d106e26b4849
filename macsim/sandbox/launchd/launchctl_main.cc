// /bin/launchctl: print, bootout, bootstrap and kickstart, answered by the root service.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "macsim/client/client.h"
#include "macsim/sandbox/launchd/launchctl.h"

int main(int argc, char** argv) {
  using namespace macsim::launchd;
  const auto command = parseLaunchctl(std::vector<std::string>(argv + 1, argv + argc));
  if (command.requests.empty()) {
    std::fprintf(stderr, "%s\n", command.usageError.c_str());
    return 64;
  }
  std::vector<foundation::Json> responses;
  for (const auto& request : command.requests) {
    const auto result = macsim::client::request(request, 30000);
    if (!result) {
      std::fprintf(stderr, "launchctl: %s\n", result.error().c_str());
      return 5;
    }
    responses.push_back(*result);
    if (result->value("code", "") == "not_permitted") break;
  }
  const auto outcome = launchctlOutcome(command, responses, ::geteuid() == 0);
  std::fputs(outcome.output.c_str(), stdout);
  std::fputs(outcome.error.c_str(), stderr);
  return outcome.status;
}
