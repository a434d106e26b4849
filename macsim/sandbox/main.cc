// macsim: creates, starts, enters, stops and destroys simulated Macs.
#include <cstdio>
#include <string>
#include <vector>

#include "macsim/sandbox/cli.h"
#include "macsim/sandbox/sandbox.h"

#ifndef MACSIM_DEFAULT_IMAGE
#error "MACSIM_DEFAULT_IMAGE must name the image laid over new sandboxes"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    std::fputs(macsim::usageText(), stdout);
    return 0;
  }
  const auto parsed = macsim::parseCommandLine(args, MACSIM_DEFAULT_IMAGE);
  if (!parsed) {
    std::fprintf(stderr, "macsim: %s\n%s", parsed.error().c_str(), macsim::usageText());
    return 2;
  }
  return std::visit(
      [](const auto& command) -> int {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, macsim::CreateCommand>) return macsim::createSandbox(command);
        else if constexpr (std::is_same_v<T, macsim::StartCommand>) return macsim::startSandbox(command);
        else if constexpr (std::is_same_v<T, macsim::RunCommand>) return macsim::runInSandbox(command);
        else if constexpr (std::is_same_v<T, macsim::StopCommand>) return macsim::stopSandbox(command);
        else if constexpr (std::is_same_v<T, macsim::AddressCommand>) return macsim::printAddress(command);
        else return macsim::destroySandbox(command);
      },
      *parsed);
}
