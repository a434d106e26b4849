// Application bundles as Launch Services sees them: the keys of Contents/Info.plist it acts on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace macsim::workspace {

struct BundleInfo {
  std::string path;        // the bundle directory, as given (no trailing slash)
  std::string identifier;  // CFBundleIdentifier
  std::string name;        // CFBundleName, else the directory name without ".app"
  std::optional<std::string> executable;  // CFBundleExecutable
  std::optional<std::string> iconFile;    // CFBundleIconFile
  std::vector<std::string> urlSchemes;    // every CFBundleURLTypes[*].CFBundleURLSchemes[*], lower case

  // The executable's path inside the bundle; absent without CFBundleExecutable.
  std::optional<std::string> executablePath() const;
  bool declaresScheme(std::string_view scheme) const;  // scheme compared without regard to case
};

// The bundle's information decoded from the XML text of its Info.plist. Fails when the text is
// no property list, its top level no dictionary, or CFBundleIdentifier missing or empty; keys of
// the wrong type are left out. `bundlePath` names the bundle for `path` and the default name.
foundation::Result<BundleInfo> decodeBundleInfo(std::string_view plistXml, const std::string& bundlePath);

// Reads `bundlePath`/Contents/Info.plist. Fails when it is no directory ending in ".app", the
// plist cannot be read, or decodeBundleInfo refuses it.
foundation::Result<BundleInfo> readBundle(const std::string& bundlePath);

// The "X.app" directory that holds `executable` as X.app/Contents/MacOS/NAME; absent otherwise.
std::optional<std::string> bundleOfExecutable(const std::string& executable);

// The icon file a bundle's Info.plist names: Contents/Resources/CFBundleIconFile, ".icns" added
// when the name has no extension; absent without the key or when the name is empty or leaves
// Contents/Resources.
std::optional<std::string> iconPathOf(const BundleInfo& bundle);

}  // namespace macsim::workspace
