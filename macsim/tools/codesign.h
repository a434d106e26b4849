// Code signatures of the simulated Mac.
//
// A bundle's seal lives in Contents/_CodeSignature/: CodeResources is a manifest (every file's
// relative path with its SHA-256 and executable bit, every symbolic link with its target, every
// directory, the identity of each piece of nested code; plus identifier, team and the signing
// public key), CodeSignature the ed25519 signature over CodeResources' exact bytes in hex, or
// "adhoc" for a signature without a key. Owners and other mode bits are not sealed, so a
// root-owned copy without group/other write bits still verifies.
//
// A single executable carries its own signature at its end, as a Mach-O does, so the signature
// travels with the file (ditto and cp keep it; a file swapped in without it is unsigned). The
// ELF loader ignores the trailing bytes. The trailer is:
//   code directory: compact JSON with sorted keys and a line feed
//                   {"codeSize":N,"identifier":ID,"publicKey":HEX or "","sha256":HEX,"team":T}
//   signature:      128 hex digits (ed25519 over the code directory line) or "adhoc", line feed
//   footer:         "macsim-code-signature " + the length of the two parts above in 9 decimal
//                   digits + a line feed (32 bytes)
// where sha256 is the digest of the file's first codeSize bytes and codeSize + the trailer's
// length is the file's size.
//
// In a bundle, the regular files directly in Contents/MacOS other than the main executable
// (CFBundleExecutable) are nested code: they must carry their own valid signature before the
// bundle is signed, and the seal records their identity. So are nested *.app bundles, which
// must be sealed first. The main executable has no signature of its own: it answers with the
// bundle's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace macsim::codesign {

struct SealedFile {
  std::string sha256;  // lower-case hex
  bool executable = false;
  bool operator==(const SealedFile&) const = default;
};

// Who signed a piece of code: what requirements are judged against.
struct CodeIdentity {
  std::string identifier;
  std::string team;       // empty: signed without a team
  std::string publicKey;  // hex; empty: an ad-hoc signature
  bool operator==(const CodeIdentity&) const = default;
};

struct Manifest {
  CodeIdentity identity;
  std::map<std::string, SealedFile> files;
  std::map<std::string, std::string> links;
  std::set<std::string> directories;
  // Nested code by relative path (executables in Contents/MacOS and nested bundles).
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

// Relative paths of the bundles nested in a manifest's tree: directories named *.app that
// hold a Contents directory.
std::vector<std::string> nestedBundles(const Manifest& manifest);

// Relative paths of the nested executables of a manifest's tree: the regular files directly
// in Contents/MacOS except the main executable `mainExecutable` (a file name, when known).
std::vector<std::string> nestedExecutables(const Manifest& manifest,
                                           const std::optional<std::string>& mainExecutable);

// The code directory of a single executable's own signature.
struct CodeDirectory {
  CodeIdentity identity;
  std::uint64_t codeSize = 0;
  std::string sha256;  // of the first codeSize bytes
};

constexpr std::size_t footerSize = 32;
constexpr std::size_t maxTrailerSize = 64 * 1024;

// The trailer that signs code: the code directory, the signature (hex, or empty for ad hoc)
// and the footer.
std::string signatureTrailer(const CodeDirectory& directory, const std::string& signatureHex);

// The length of the trailer that a file's last footerSize bytes announce; absent when they are
// no footer (the file carries no signature).
std::optional<std::size_t> trailerLength(std::string_view footer);

struct EmbeddedSignature {
  CodeDirectory directory;
  std::string directoryBytes;  // exactly what the signature covers
  std::string signatureHex;    // empty: ad hoc
};

// Parses a trailer (code directory and signature, without the footer) of a file of
// `fileSize` bytes. Absent when it is malformed or its code size does not fit the file.
std::optional<EmbeddedSignature> parseTrailer(std::string_view trailer, std::uint64_t fileSize);

// A requirement of the requirement language, as far as the simulated Mac knows it:
// `anchor apple`, `anchor apple generic`, `identifier "X"` (or `identifier = "X"`),
// `certificate leaf[subject.OU] = "T"`, joined with `and` and `or`, grouped by parentheses.
struct Requirement {
  enum class Kind { And, Or, AnchorApple, AnchorAppleGeneric, Identifier, Team };
  Kind kind = Kind::And;
  std::string value;                  // Identifier, Team
  std::vector<Requirement> operands;  // And, Or
};

// Requirement source text (without the "=" that marks it on a command line).
foundation::Result<Requirement> parseRequirement(std::string_view text);

// codesign's -R argument: "=" followed by source text is that text; "-" reads the source from
// standard input; anything else is the path of a file holding it. The failure message is what
// codesign prints (a file that cannot be read: "ARG: No such file or directory" and
// "invalid requirement specification").
foundation::Result<Requirement> requirementFromArgument(const std::string& argument);

// Whether `identity` meets `requirement`. `anchor apple` (the platform vendor's own code) is
// never met by keys of the simulated Mac; `anchor apple generic` by a key among `anchorKeys`.
bool satisfies(const Requirement& requirement, const CodeIdentity& identity,
               const std::vector<std::string>& anchorKeys);

// Key files: the secret key and the public key, each as hex and a line feed.
struct KeyPair {
  std::string publicKey;  // hex
  std::string secretKey;  // hex
};
std::optional<KeyPair> generateKeyPair();
std::optional<KeyPair> readSecretKeyFile(const std::string& path);
// Creates DIR/signing.key (mode 0600) unless it exists, and writes DIR/signing.pub from it.
foundation::Status ensureKeyFiles(const std::string& directory);

// Hex public keys of the *.pub files in `directory`.
std::vector<std::string> readAnchors(const std::string& directory);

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

// codesign -d: the signature of a bundle, of its main executable (the bundle's), or of a
// single signed file (its own); `verbose` as -v counts.
Outcome display(const std::string& path, int verbose);

// The bundle directory that holds `path` (itself when it is one); absent when none does.
std::optional<std::string> enclosingBundle(const std::string& path);

// CFBundleExecutable or CFBundleIdentifier of a bundle's Contents/Info.plist.
std::optional<std::string> infoPlistString(const std::string& bundle, const std::string& key);

}  // namespace macsim::codesign
