#include "menubar-app/platform/linux/system_version_plist_os_version.h"

#include <charconv>

#include <pugixml.hpp>

#include "foundation/file_io.h"
#include "foundation/text.h"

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
  pugi::xml_document document;
  if (!document.load_buffer(text->data(), text->size(), pugi::parse_default, pugi::encoding_utf8)) return {};
  const auto dict = document.child("plist").child("dict");
  for (auto key = dict.child("key"); key; key = key.next_sibling("key")) {
    if (std::string_view(key.text().get()) != "ProductVersion") continue;
    const auto value = key.next_sibling();
    if (std::string_view(value.name()) != "string") return {};
    return parseProductVersion(foundation::trimWhitespace(value.text().get()));
  }
  return {};
}

}  // namespace platform
