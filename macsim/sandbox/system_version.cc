#include "macsim/sandbox/system_version.h"

#include <charconv>

#include <vector>

namespace macsim {

namespace {

std::optional<unsigned> component(std::string_view text) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The kernel's major number: 10.y ran Darwin y + 4, 11 to 15 ran Darwin 20 to 24, and from 26 on
// the release and the kernel are one apart.
unsigned darwinMajor(const OsVersion& version) {
  if (version.major == 10) return version.minor + 4;
  if (version.major <= 15) return version.major + 9;
  return version.major - 1;
}

}  // namespace

std::optional<OsVersion> parseOsVersion(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? text.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  OsVersion version;
  unsigned* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto value = component(parts[i]);
    if (!value) return std::nullopt;
    *fields[i] = *value;
  }
  const bool known = (version.major == 10 && version.minor >= 12 && version.minor <= 15) ||
                     (version.major >= 11 && version.major <= 15) ||
                     (version.major >= 26 && version.major <= 99);
  // The minor release (an update of 10.x) is a letter of the build number.
  if (!known || version.minor > 25 || version.patch > (version.major == 10 ? 25u : 99u)) return std::nullopt;
  version.text = std::string(text);
  return version;
}

std::string productBuildVersion(const OsVersion& version) {
  // Up to 10.15 the minor release had a kernel of its own and the letter counted updates.
  if (version.major == 10)
    return std::to_string(darwinMajor(version)) + static_cast<char>('A' + version.patch) + "100";
  return std::to_string(darwinMajor(version)) + static_cast<char>('A' + version.minor) +
         std::to_string(100 + version.patch);
}

std::string systemVersionPlist(const OsVersion& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>ProductBuildVersion</key>\n"
         "\t<string>" + productBuildVersion(version) + "</string>\n"
         "\t<key>ProductName</key>\n"
         "\t<string>macOS</string>\n"
         "\t<key>ProductUserVisibleVersion</key>\n"
         "\t<string>" + version.text + "</string>\n"
         "\t<key>ProductVersion</key>\n"
         "\t<string>" + version.text + "</string>\n"
         "</dict>\n"
         "</plist>\n";
}

}  // namespace macsim
