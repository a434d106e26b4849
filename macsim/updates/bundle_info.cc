#include "macsim/updates/bundle_info.h"

#include <filesystem>

#include "macsim/bundle/plist.h"
#include "macsim/updates/version.h"

namespace macsim::updates {

namespace {

// Reverse-DNS: letters, digits, hyphens and periods, as CFBundleIdentifier allows.
bool validIdentifier(const std::string& identifier) {
  if (identifier.empty()) return false;
  for (const char c : identifier)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '-'))
      return false;
  return true;
}

}  // namespace

foundation::Result<BundleInfo> readApplication(const std::string& bundlePath) {
  auto info = bundle::readBundleInfo(bundlePath);
  if (!info) return foundation::fail(info.error());
  const auto fail = [&](const char* what) {
    return foundation::fail(bundlePath + ": its Info.plist has no valid " + what);
  };
  if (!validIdentifier(info->identifier)) return fail("CFBundleIdentifier");
  if (!info->executablePath()) return fail("CFBundleExecutable");
  if (!parseVersion(info->version)) return fail("CFBundleShortVersionString");
  if (!parseVersion(info->build)) return fail("CFBundleVersion");
  return info;
}

std::optional<std::string> updateFeedURL(const std::string& bundlePath) {
  const auto info = bundle::readBundleInfo(bundlePath);
  if (!info) return std::nullopt;
  return info->string(feedURLKey);
}

std::optional<std::string> bundleIconPath(const BundleInfo& application) {
  auto path = bundle::iconPathOf(application);
  std::error_code error;
  if (!path || !std::filesystem::is_regular_file(*path, error)) return std::nullopt;
  return path;
}

std::optional<std::string> systemVersion(const std::string& plistPath) {
  const auto plist = bundle::readPlist(plistPath);
  if (!plist) return std::nullopt;
  auto version = bundle::stringValue(*plist, "ProductVersion");
  if (!version || !parseVersion(*version)) return std::nullopt;
  return version;
}

}  // namespace macsim::updates
