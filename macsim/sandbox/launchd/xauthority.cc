#include "macsim/sandbox/launchd/xauthority.h"

#include <cstdint>

namespace macsim::launchd {

namespace {

// The field at `at` (its length and bytes), `at` moved past it; absent when it is cut short.
std::optional<std::string_view> field(std::string_view bytes, std::size_t& at) {
  if (bytes.size() - at < 2) return std::nullopt;
  const std::size_t length = (static_cast<std::uint8_t>(bytes[at]) << 8) | static_cast<std::uint8_t>(bytes[at + 1]);
  if (bytes.size() - at - 2 < length) return std::nullopt;
  const auto value = bytes.substr(at + 2, length);
  at += 2 + length;
  return value;
}

}  // namespace

std::optional<std::string> displayNumber(std::string_view display) {
  const auto colon = display.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::string(number);
}

std::string authorityFor(std::string_view bytes, std::string_view number) {
  std::string out;
  std::size_t at = 0;
  while (bytes.size() - at >= 2) {
    const std::size_t start = at;
    at += 2;  // the family
    const auto address = field(bytes, at);
    const auto display = address ? field(bytes, at) : std::nullopt;
    const auto name = display ? field(bytes, at) : std::nullopt;
    const auto data = name ? field(bytes, at) : std::nullopt;
    if (!data) break;
    if (*display == number) out.append(bytes.substr(start, at - start));
  }
  return out;
}

}  // namespace macsim::launchd
