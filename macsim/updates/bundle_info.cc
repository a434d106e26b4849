#include "macsim/updates/bundle_info.h"

#include <unistd.h>

#include <pugixml.hpp>

#include <cstring>
#include <filesystem>

#include "foundation/errors.h"
#include "foundation/file_io.h"
#include "macsim/updates/version.h"

namespace macsim::updates {

namespace {

constexpr std::size_t maxPlistBytes = 1u << 20;

bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Reverse-DNS: letters, digits, hyphens and periods, as CFBundleIdentifier allows.
bool validIdentifier(const std::string& identifier) {
  if (identifier.empty()) return false;
  for (const char c : identifier)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '-'))
      return false;
  return true;
}

bool plainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

foundation::Result<std::map<std::string, std::string>> readPlistStrings(const std::string& path) {
  const auto text = foundation::readFileFollowing(path, maxPlistBytes);
  if (!text) return foundation::fail(foundation::errnoMessage(path));
  pugi::xml_document document;
  if (!document.load_buffer(text->data(), text->size()))
    return foundation::fail(path + ": not an XML property list");
  const auto dict = document.child("plist").child("dict");
  if (!dict) return foundation::fail(path + ": its top level is no dictionary");
  std::map<std::string, std::string> strings;
  for (auto node = dict.first_child(); node; node = node.next_sibling()) {
    if (std::strcmp(node.name(), "key") != 0) continue;
    const auto value = node.next_sibling();
    if (std::strcmp(value.name(), "string") == 0)
      strings.emplace(node.text().as_string(), value.text().as_string());
    node = value ? value : node;
  }
  return strings;
}

foundation::Result<BundleInfo> readBundleInfo(const std::string& bundlePath) {
  auto strings = readPlistStrings(bundlePath + "/Contents/Info.plist");
  if (!strings) return foundation::fail(strings.error());
  const auto get = [&](const char* key) -> std::optional<std::string> {
    const auto it = strings->find(key);
    if (it == strings->end()) return std::nullopt;
    return it->second;
  };
  BundleInfo info;
  info.path = bundlePath;
  const auto fail = [&](const char* what) {
    return foundation::fail(bundlePath + ": its Info.plist has no valid " + what);
  };
  info.identifier = get("CFBundleIdentifier").value_or("");
  if (!validIdentifier(info.identifier)) return fail("CFBundleIdentifier");
  info.executable = get("CFBundleExecutable").value_or("");
  if (!plainFileName(info.executable)) return fail("CFBundleExecutable");
  info.version = get("CFBundleShortVersionString").value_or("");
  if (!parseVersion(info.version)) return fail("CFBundleShortVersionString");
  info.build = get("CFBundleVersion").value_or("");
  if (!parseVersion(info.build)) return fail("CFBundleVersion");
  info.name = get("CFBundleName").value_or("");
  if (info.name.empty()) {
    info.name = std::filesystem::path(bundlePath).filename().string();
    if (endsWith(info.name, ".app")) info.name.resize(info.name.size() - 4);
  }
  info.feedURL = get(feedURLKey);
  info.publicKey = get(publicKeyKey);
  info.iconFile = get("CFBundleIconFile");
  return info;
}

std::optional<std::string> updateFeedURL(const std::string& bundlePath) {
  const auto strings = readPlistStrings(bundlePath + "/Contents/Info.plist");
  if (!strings) return std::nullopt;
  const auto it = strings->find(feedURLKey);
  if (it == strings->end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> bundleIconPath(const BundleInfo& bundle) {
  if (!bundle.iconFile || !plainFileName(*bundle.iconFile)) return std::nullopt;
  std::string name = *bundle.iconFile;
  if (std::filesystem::path(name).extension().empty()) name += ".icns";
  const std::string path = bundle.path + "/Contents/Resources/" + name;
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return path;
}

std::optional<std::string> systemVersion(const std::string& plistPath) {
  const auto strings = readPlistStrings(plistPath);
  if (!strings) return std::nullopt;
  const auto it = strings->find("ProductVersion");
  if (it == strings->end() || !parseVersion(it->second)) return std::nullopt;
  return it->second;
}

std::optional<std::string> bundleOfExecutable(const std::string& executable) {
  const std::filesystem::path path = std::filesystem::path(executable).lexically_normal();
  const auto macos = path.parent_path();
  const auto contents = macos.parent_path();
  const auto bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" ||
      !endsWith(bundle.filename().string(), ".app"))
    return std::nullopt;
  return bundle.string();
}

std::optional<std::string> mainBundlePath() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return bundleOfExecutable(executable.string());
}

}  // namespace macsim::updates
