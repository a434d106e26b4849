// A bundle's seal lives in Contents/_CodeSignature/: CodeResources is a manifest (every file's
// relative path with its SHA-256 and executable bit, every symbolic link with its target, every
// directory, the identity of each piece of nested code; plus identifier, team and the signing
// public key), CodeSignature the ed25519 signature over CodeResources' exact bytes in hex, or
// "adhoc" for a signature without a key. Owners and other mode bits are not sealed, so a
// root-owned copy without group/other write bits still verifies.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "macsim/tools/codesign/identity.h"

namespace macsim::codesign {

// Where a bundle keeps its seal, relative to the bundle.
inline constexpr const char* sealDirectory = "Contents/_CodeSignature";

struct SealedFile {
  std::string sha256;  // lower-case hex
  bool executable = false;
  bool operator==(const SealedFile&) const = default;
};

struct Manifest {
  CodeIdentity identity;
  std::map<std::string, SealedFile> files;
  std::map<std::string, std::string> links;
  std::set<std::string> directories;
  // Nested code by relative path (executables and bundles at the nested-code places).
  std::map<std::string, CodeIdentity> nestedCode;
};

// The contents of `bundle` as a manifest (identity and nested code left empty), without its
// own Contents/_CodeSignature. Fails when the tree cannot be read or holds something other
// than files, directories and links.
foundation::Result<Manifest> scanBundle(const std::string& bundle);

// The manifest's bytes as signed: compact JSON with sorted keys and a final line feed; empty
// when a path is not valid UTF-8.
std::string manifestBytes(const Manifest& manifest);
std::optional<Manifest> parseManifest(std::string_view bytes);

// Differences of `current` from `sealed` in files, links and directories, one line each
// ("file modified: PATH", "file added: PATH", "file missing: PATH"); empty when they match.
std::vector<std::string> compareContents(const Manifest& sealed, const Manifest& current);

// The places of a bundle that hold nested code, relative to the bundle, as codesign has them;
// whatever lies anywhere else (Contents/Resources, the launchd plists of
// Contents/Library/LaunchDaemons, an application inside Resources) is sealed as a resource.
inline constexpr const char* nestedCodePlaces[] = {
    "Contents/MacOS",       "Contents/Frameworks",        "Contents/SharedFrameworks",
    "Contents/PlugIns",     "Contents/XPCServices",       "Contents/Helpers",
    "Contents/Library/Automator", "Contents/Library/Spotlight", "Contents/Library/LoginItems"};

// Relative paths of the nested bundles of a manifest's tree: directories directly in a nested-code
// place that hold a Contents directory.
std::vector<std::string> nestedBundles(const Manifest& manifest);

// Relative paths of the nested executables of a manifest's tree: the regular files directly in a
// nested-code place, except the main executable `mainExecutable` (a file name, when known) in
// Contents/MacOS.
std::vector<std::string> nestedExecutables(const Manifest& manifest,
                                           const std::optional<std::string>& mainExecutable);

}  // namespace macsim::codesign
