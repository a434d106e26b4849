// A bundle's Contents/Info.plist: the keys the parts of the simulated Mac act on.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace macsim::bundle {

struct BundleInfo {
  std::string path;        // the bundle directory, as given (no trailing slash)
  std::string identifier;  // CFBundleIdentifier, never empty
  std::string name;        // CFBundleName, else the directory name without ".app"
  std::string executable;  // CFBundleExecutable; empty without one
  std::string version;     // CFBundleShortVersionString; empty without one
  std::string build;       // CFBundleVersion; empty without one
  std::optional<std::string> iconFile;  // CFBundleIconFile
  std::vector<std::string> urlSchemes;  // every CFBundleURLTypes[*].CFBundleURLSchemes[*], lower case
  // Every string value of the top-level dictionary, by key (the keys above among them).
  std::map<std::string, std::string, std::less<>> strings;

  // The executable's path inside the bundle; absent without CFBundleExecutable or when it is
  // no plain file name.
  std::optional<std::string> executablePath() const;
  bool declaresScheme(std::string_view scheme) const;  // scheme compared without regard to case
  std::optional<std::string> string(std::string_view key) const;  // a string value of `strings`
};

// The bundle's information decoded from the XML text of its Info.plist. Fails when the text is
// no property list, its top level no dictionary, or CFBundleIdentifier missing or empty; keys of
// the wrong type are left out. `bundlePath` names the bundle for `path` and the default name.
foundation::Result<BundleInfo> decodeBundleInfo(std::string_view plistXml, const std::string& bundlePath);

// Reads `bundlePath`/Contents/Info.plist. Fails when it is no directory ending in ".app", the
// plist cannot be read, or decodeBundleInfo refuses it.
foundation::Result<BundleInfo> readBundleInfo(const std::string& bundlePath);

// The icon file a bundle's Info.plist names: Contents/Resources/CFBundleIconFile, ".icns" added
// when the name has no extension; absent without the key or when the name is empty or leaves
// Contents/Resources. Whether the file is there is the caller's question.
std::optional<std::string> iconPathOf(const BundleInfo& bundle);

}  // namespace macsim::bundle
