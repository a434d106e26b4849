// The codesign commands of the simulated Mac: sign, remove a signature, verify, display.
//
// In a bundle, the regular files directly in a nested-code place (manifest.h: Contents/MacOS,
// Frameworks, PlugIns, Helpers, …) other than the main executable (CFBundleExecutable) are
// nested code: they must carry their own valid signature before the bundle is signed, and the
// seal records their identity. So are the bundles directly in those places, which must be sealed
// first. Everything else, a bundle inside Contents/Resources included, is a resource: sealed by
// its content alone. The main executable has no signature of its own: it answers with the
// bundle's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"
#include "macsim/tools/codesign/keys.h"
#include "macsim/tools/codesign/manifest.h"
#include "macsim/tools/codesign/requirement.h"
#include "macsim/tools/codesign/trailer.h"

namespace macsim::codesign {

struct SignOptions {
  std::optional<KeyPair> key;  // absent: an ad-hoc signature ("-s -")
  std::optional<std::string> identifier;  // absent: CFBundleIdentifier, else the file name
  std::string team;            // empty: none
  bool force = false;          // replace an existing signature
};

// Signs a bundle (a directory with Contents) or a single file. Refuses an object that is
// already signed unless forced ("PATH: is already signed"), and a bundle whose nested code is
// not validly signed ("BUNDLE: code object is not signed at all" / "In subcomponent: PATH").
// A file is rewritten beside itself and renamed into place, keeping its mode (and owner when
// run as root).
foundation::Status sign(const std::string& path, const SignOptions& options);

// Removes the signature of a bundle or file.
foundation::Status removeSignature(const std::string& path);

struct Outcome {
  int status = 0;
  std::vector<std::string> messages;  // lines for standard error
};

struct VerifyOptions {
  bool deep = false;    // also verify nested code's own signatures and nested bundles
  bool strict = false;  // also refuse links that lead out of the bundle
  std::optional<Requirement> requirement;
  std::string anchorsDirectory = "/private/var/db/macsim/codesign-anchors";
  int verbose = 0;
};

// codesign --verify of a bundle, a bundle's main executable (the bundle is verified) or a
// single signed file.
Outcome verify(const std::string& path, const VerifyOptions& options);

// Whether the file `relative` (a path inside `bundle`) is as the bundle's seal has it: the seal
// there with its signature intact, the file's bytes the sealed ones, the seal's identity
// satisfying `options.requirement` when set. Nothing else of the bundle is looked at (a daemon's
// plist is checked so while its bundle's payload may have changed).
Outcome verifySealedFile(const std::string& bundle, const std::string& relative, const VerifyOptions& options);

// codesign -d: the signature of a bundle, of its main executable (the bundle's), or of a
// single signed file (its own); `verbose` as -v counts.
Outcome display(const std::string& path, int verbose);

}  // namespace macsim::codesign
