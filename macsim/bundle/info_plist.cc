#include "macsim/bundle/info_plist.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "foundation/file_io.h"
#include "macsim/bundle/plist.h"

namespace macsim::bundle {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A file name for inside the bundle: one component, not "." or "..".
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::optional<std::string> BundleInfo::executablePath() const {
  if (!plainName(executable)) return std::nullopt;
  return path + "/Contents/MacOS/" + executable;
}

bool BundleInfo::declaresScheme(std::string_view scheme) const {
  const std::string wanted = lower(scheme);
  return std::find(urlSchemes.begin(), urlSchemes.end(), wanted) != urlSchemes.end();
}

std::optional<std::string> BundleInfo::string(std::string_view key) const {
  const auto it = strings.find(key);
  if (it == strings.end()) return std::nullopt;
  return it->second;
}

foundation::Result<BundleInfo> decodeBundleInfo(std::string_view plistXml, const std::string& bundlePath) {
  const auto parsed = parsePlist(plistXml);
  if (!parsed) return foundation::fail("the Info.plist of " + bundlePath + " is invalid: " + parsed.error());
  const PlistValue& top = *parsed;
  if (top.type != PlistValue::Type::Dict)
    return foundation::fail("the Info.plist of " + bundlePath + " is no dictionary");

  BundleInfo info;
  info.path = withoutTrailingSlashes(bundlePath);
  for (std::size_t i = 0; i < top.keys.size(); ++i)
    if (top.items[i].type == PlistValue::Type::String) info.strings[top.keys[i]] = top.items[i].text;
  const auto identifier = info.string("CFBundleIdentifier");
  if (!identifier || identifier->empty())
    return foundation::fail("the Info.plist of " + bundlePath + " has no CFBundleIdentifier");
  info.identifier = *identifier;
  std::string directory = baseName(info.path);
  if (endsWith(directory, ".app")) directory.resize(directory.size() - 4);
  info.name = info.string("CFBundleName").value_or(directory);
  if (info.name.empty()) info.name = directory;
  info.executable = info.string("CFBundleExecutable").value_or("");
  info.version = info.string("CFBundleShortVersionString").value_or("");
  info.build = info.string("CFBundleVersion").value_or("");
  info.iconFile = info.string("CFBundleIconFile");

  if (const PlistValue* types = top.find("CFBundleURLTypes"); types && types->type == PlistValue::Type::Array) {
    for (const PlistValue& type : types->items) {
      if (type.type != PlistValue::Type::Dict) continue;
      const PlistValue* schemes = type.find("CFBundleURLSchemes");
      if (schemes == nullptr || schemes->type != PlistValue::Type::Array) continue;
      for (const PlistValue& scheme : schemes->items)
        if (scheme.type == PlistValue::Type::String && !scheme.text.empty())
          info.urlSchemes.push_back(lower(scheme.text));
    }
  }
  return info;
}

foundation::Result<BundleInfo> readBundleInfo(const std::string& bundlePath) {
  const std::string path = withoutTrailingSlashes(bundlePath);
  struct stat st {};
  if (!endsWith(path, ".app") || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return foundation::fail(path + " is no application bundle");
  const auto xml = foundation::readFileFollowing(path + "/Contents/Info.plist", maxPlistBytes);
  if (!xml) return foundation::fail("cannot read the Info.plist of " + path);
  return decodeBundleInfo(*xml, path);
}

std::optional<std::string> iconPathOf(const BundleInfo& bundle) {
  if (!bundle.iconFile || !plainName(*bundle.iconFile)) return std::nullopt;
  std::string name = *bundle.iconFile;
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) name += ".icns";
  return bundle.path + "/Contents/Resources/" + name;
}

}  // namespace macsim::bundle
