#include "macsim/updates/version.h"

#include <limits>

namespace macsim::updates {

std::optional<Version> parseVersion(std::string_view text) {
  Version version{};
  std::size_t count = 0;
  std::size_t i = 0;
  while (true) {
    if (count == version.size() || i >= text.size() || text[i] < '0' || text[i] > '9')
      return std::nullopt;
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    version[count++] = value;
    if (i == text.size()) return version;
    if (text[i] != '.') return std::nullopt;
    ++i;
  }
}

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  const auto left = parseVersion(a);
  const auto right = parseVersion(b);
  if (!left || !right) return std::nullopt;
  if (*left < *right) return -1;
  if (*right < *left) return 1;
  return 0;
}

}  // namespace macsim::updates
