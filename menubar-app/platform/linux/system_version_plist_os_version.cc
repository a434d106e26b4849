#include "menubar-app/platform/linux/system_version_plist_os_version.h"

#include <charconv>

#include "foundation/file_io.h"
#include "foundation/text.h"
#include "macsim/bundle/plist.h"

namespace platform {

namespace {

constexpr std::size_t maxFileSize = 64u << 10;

}  // namespace

OperatingSystemVersion parseProductVersion(std::string_view text) {
  int parts[3] = {0, 0, 0};
  int count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (count == 3 || part.empty() || part.size() > 6) return {};
    for (const char c : part)
      if (c < '0' || c > '9') return {};
    std::from_chars(part.data(), part.data() + part.size(), parts[count]);
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {parts[0], parts[1], parts[2]};
}

OperatingSystemVersion SystemVersionPlistOsVersion::operatingSystemVersion() {
  const auto text = foundation::readFileFollowing(file_, maxFileSize);
  if (!text) return {};
  const auto plist = macsim::bundle::parsePlist(*text);
  if (!plist) return {};
  const auto version = macsim::bundle::stringValue(*plist, "ProductVersion");
  if (!version) return {};
  return parseProductVersion(foundation::trimWhitespace(*version));
}

}  // namespace platform
