// codesign's display output through the team identifier parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "supervisor/installation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto team = supervisor::teamIdentifierFromOutput(output);
  if (team) {
    if (team->size() != 10) std::abort();
    for (char c : *team)
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) std::abort();
    if (output.find("TeamIdentifier=" + *team) == std::string_view::npos) std::abort();
  }
  return 0;
}
