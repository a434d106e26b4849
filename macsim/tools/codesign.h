// Code signatures of the simulated Mac. A bundle's seal lives in Contents/_CodeSignature/:
// CodeResources is a manifest (every file's relative path with its SHA-256 and executable bit,
// every symbolic link with its target, every directory; plus identifier, team and the signing
// public key), CodeSignature the ed25519 signature over CodeResources' exact bytes in hex.
// Owners and other mode bits are not sealed, so a root-owned copy without group/other write
// bits still verifies.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace macsim::codesign {

struct SealedFile {
  std::string sha256;  // lower-case hex
  bool executable = false;
  bool operator==(const SealedFile&) const = default;
};

struct Manifest {
  std::string identifier;
  std::string team;       // empty: signed without a team
  std::string publicKey;  // hex
  std::map<std::string, SealedFile> files;
  std::map<std::string, std::string> links;
  std::set<std::string> directories;
};

// The contents of `bundle` as a manifest (identifier, team and key left empty), without its
// own Contents/_CodeSignature. Absent with `error` set when the tree cannot be read or holds
// something other than files, directories and links.
std::optional<Manifest> scanBundle(const std::string& bundle, std::string& error);

// The manifest's bytes as signed: compact JSON with sorted keys and a final line feed.
std::string manifestBytes(const Manifest& manifest);
std::optional<Manifest> parseManifest(std::string_view bytes);

// Differences of `current` from `sealed`, one line each ("file modified: PATH", "file added:
// PATH", "file missing: PATH"); empty when they match.
std::vector<std::string> compareContents(const Manifest& sealed, const Manifest& current);

// Relative paths of the bundles nested in a manifest's tree: directories named *.app that
// hold a Contents directory.
std::vector<std::string> nestedBundles(const Manifest& manifest);

struct Requirement {
  bool anchored = false;  // "anchor apple generic": signed by a key among the anchors
  std::optional<std::string> identifier;
  std::optional<std::string> team;  // certificate leaf[subject.OU]
};

// The requirement language as far as the programs write it: clauses `anchor apple generic`,
// `identifier "X"` and `certificate leaf[subject.OU] = "Y"` joined by `and`, after an optional
// leading "=". Absent with `error` set otherwise.
std::optional<Requirement> parseRequirement(std::string_view text, std::string& error);

bool satisfies(const Requirement& requirement, const Manifest& manifest,
               const std::vector<std::string>& anchorKeys);

// Key files: the secret key and the public key, each as hex and a line feed.
struct KeyPair {
  std::string publicKey;  // hex
  std::string secretKey;  // hex
};
std::optional<KeyPair> generateKeyPair();
std::optional<KeyPair> readSecretKeyFile(const std::string& path);
// Creates DIR/signing.key (mode 0600) unless it exists, and writes DIR/signing.pub from it.
bool ensureKeyFiles(const std::string& directory, std::string& error);

// Hex public keys of the *.pub files in `directory`.
std::vector<std::string> readAnchors(const std::string& directory);

// Seals `bundle` with `key`, replacing an earlier seal.
bool signBundle(const std::string& bundle, const KeyPair& key, const std::string& identifier,
                const std::string& team, std::string& error);

struct Outcome {
  int status = 0;
  std::vector<std::string> messages;  // lines for standard error
};

struct VerifyOptions {
  bool deep = false;
  std::optional<Requirement> requirement;
  std::string anchorsDirectory = "/private/var/db/macsim/codesign-anchors";
  int verbose = 0;
};

// codesign --verify of the bundle at `path`.
Outcome verify(const std::string& path, const VerifyOptions& options);

// codesign -dv of a bundle or of a file inside one.
Outcome display(const std::string& path);

// The bundle directory that holds `path` (itself when it is one); absent when none does.
std::optional<std::string> enclosingBundle(const std::string& path);

// CFBundleExecutable or CFBundleIdentifier of a bundle's Contents/Info.plist.
std::optional<std::string> infoPlistString(const std::string& bundle, const std::string& key);

}  // namespace macsim::codesign
