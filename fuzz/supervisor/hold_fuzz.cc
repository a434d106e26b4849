// Hold file content through the holder parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "supervisor/hold.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto holder = supervisor::holderProcess(content);
  if (holder && *holder < 2) std::abort();
  return 0;
}
