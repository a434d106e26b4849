// The feed comes from a server: decoding must survive any bytes, what it accepts must survive
// its own encoding, and selection must only ever pick what it was given.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "macsim/updates/code_signature.h"
#include "macsim/updates/feed.h"
#include "macsim/updates/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace macsim::updates;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto feed = decodeAppcast(text);
  if (feed) {
    const auto again = decodeAppcast(encodeAppcast(*feed));
    if (!again || again->items != feed->items) __builtin_trap();
    SelectionRules rules{"1.0.0", "1", {"beta"}, "15.0", std::nullopt};
    if (const auto best = bestItem(*feed, rules)) {
      if (!isNewer(best->version, best->build, "1.0.0", "1")) __builtin_trap();
      if (best->channel && *best->channel != "beta") __builtin_trap();
    }
  }
  // The same bytes as a version, and as codesign's display output.
  if (const auto version = parseVersion(text); version && compareVersions(text, text) != 0) __builtin_trap();
  if (const auto team = teamFromDisplay(text); team && team->empty()) __builtin_trap();
  return 0;
}
