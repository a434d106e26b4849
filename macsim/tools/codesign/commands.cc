#include "macsim/tools/codesign/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "foundation/errors.h"
#include "foundation/file_io.h"
#include "foundation/text.h"
#include "foundation/unique_fd.h"
#include "macsim/bundle/location.h"
#include "macsim/bundle/plist.h"
#include "macsim/tools/codesign/hashing.h"
#include "macsim/tools/fd_util.h"

namespace macsim::codesign {

using foundation::fail;
using foundation::Result;
using foundation::Status;
using foundation::writeAll;

namespace {

constexpr std::size_t maxManifestSize = 64u << 20;

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string fileName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A string of the bundle's Info.plist, read without following a link at its place.
std::optional<std::string> infoPlistString(const std::string& bundle, const std::string& key) {
  foundation::TrustRules rules;
  rules.maxSize = macsim::bundle::maxPlistBytes;
  const auto text = foundation::readTrustedFile(bundle + "/Contents/Info.plist", rules);
  if (!text) return std::nullopt;
  const auto plist = macsim::bundle::parsePlist(*text);
  if (!plist) return std::nullopt;
  return macsim::bundle::stringValue(*plist, key);
}

struct Seal {
  Manifest manifest;
  bool signatureValid = false;
};

enum class SealState { Unsigned, Invalid, Present };

// Reads the seal of `bundle`: Unsigned without CodeResources, Invalid when it cannot be parsed.
SealState readSeal(const std::string& bundle, Seal& seal) {
  foundation::TrustRules rules;
  rules.maxSize = maxManifestSize;
  const std::string dir = bundle + "/" + sealDirectory;
  const auto bytes = foundation::readTrustedFile(dir + "/CodeResources", rules);
  if (!bytes) return SealState::Unsigned;
  auto manifest = parseManifest(*bytes);
  if (!manifest) return SealState::Invalid;
  seal.manifest = std::move(*manifest);
  rules.maxSize = 1024;
  const auto text = foundation::readTrustedFile(dir + "/CodeSignature", rules);
  if (!text) return SealState::Present;
  const auto signature = foundation::trimWhitespace(*text);
  const auto& key = seal.manifest.identity.publicKey;
  seal.signatureValid = key.empty() ? signature == adhocSignature
                                    : verifyDetached(*bytes, signature, key);
  return SealState::Present;
}

// Whether a link at `linkPath` (relative to the bundle) to `target` leads out of the bundle.
bool linkLeavesBundle(const std::string& linkPath, const std::string& target) {
  if (target.empty() || target.front() == '/') return true;
  const auto slash = linkPath.rfind('/');
  const std::string base = slash == std::string::npos ? "" : linkPath.substr(0, slash + 1);
  const auto resolved = std::filesystem::path(base + target).lexically_normal().string();
  return resolved == ".." || resolved.rfind("../", 0) == 0;
}

// The bundle whose main executable `path` is, if it is one.
std::optional<std::string> bundleOfMainExecutable(const std::string& path) {
  const std::string normal =
      withoutTrailingSlashes(std::filesystem::path(path).lexically_normal().string());
  const auto bundle = macsim::bundle::bundleOfExecutable(normal);
  if (!bundle || !isDirectory(*bundle + "/Contents")) return std::nullopt;
  const auto main = infoPlistString(*bundle, "CFBundleExecutable");
  if (!main || main->empty() || main->find('/') != std::string::npos) return std::nullopt;
  if (normal != *bundle + "/Contents/MacOS/" + *main) return std::nullopt;
  return bundle;
}

// The checks every bundle gets, outer or nested: sealed, signature intact, contents unchanged,
// nested code signed.
Outcome verifyBundle(const std::string& path, Seal& seal, bool deep, bool strict) {
  const Outcome invalid{1, {path + ": invalid signature (code or signature have been modified)"}};
  switch (readSeal(path, seal)) {
    case SealState::Unsigned: return {1, {path + ": code object is not signed at all"}};
    case SealState::Invalid: return invalid;
    case SealState::Present: break;
  }
  if (!seal.signatureValid) return invalid;
  const auto current = scanBundle(path);
  if (!current) return {1, {path + ": a sealed resource is missing or invalid", current.error()}};
  const auto differences = compareContents(seal.manifest, *current);
  if (!differences.empty()) {
    Outcome outcome{1, {path + ": a sealed resource is missing or invalid"}};
    outcome.messages.insert(outcome.messages.end(), differences.begin(), differences.end());
    return outcome;
  }
  const auto unsignedNested = [&](const std::string& relative) {
    return Outcome{1, {path + ": code object is not signed at all",
                       "In subcomponent: " + path + "/" + relative}};
  };
  for (const auto& relative :
       nestedExecutables(*current, infoPlistString(path, "CFBundleExecutable"))) {
    const auto recorded = seal.manifest.nestedCode.find(relative);
    if (recorded == seal.manifest.nestedCode.end()) return unsignedNested(relative);
    if (!deep) continue;
    const std::string nested = path + "/" + relative;
    const auto own = readFileSignature(nested);
    if (!own || own->state == FileSignature::State::Unsigned) return unsignedNested(relative);
    if (!own->valid || own->signature.directory.identity != recorded->second)
      return {1, {nested + ": invalid signature (code or signature have been modified)",
                  "In subcomponent: " + nested}};
  }
  for (const auto& relative : nestedBundles(*current)) {
    const auto recorded = seal.manifest.nestedCode.find(relative);
    if (recorded == seal.manifest.nestedCode.end()) return unsignedNested(relative);
    if (!deep) continue;
    Seal inner;
    auto outcome = verifyBundle(path + "/" + relative, inner, true, strict);
    if (outcome.status == 0 && inner.manifest.identity != recorded->second)
      outcome = {1, {path + "/" + relative + ": invalid signature (code or signature have been modified)"}};
    if (outcome.status != 0) {
      outcome.messages.push_back("In subcomponent: " + path + "/" + relative);
      return outcome;
    }
  }
  if (strict) {
    for (const auto& [link, target] : seal.manifest.links)
      if (linkLeavesBundle(link, target))
        return {1, {path + ": invalid destination for symbolic link in bundle",
                    path + "/" + link + " -> " + target}};
  }
  return {0, {}};
}

std::vector<std::string> displayLines(const std::string& executable, const CodeIdentity& identity,
                                      bool bundle, std::size_t hashes, const std::string& cdhash,
                                      int verbose) {
  std::vector<std::string> lines;
  if (!executable.empty()) lines.push_back("Executable=" + executable);
  if (verbose < 1) return lines;
  const bool adhoc = identity.publicKey.empty();
  lines.push_back("Identifier=" + identity.identifier);
  lines.push_back(bundle ? "Format=app bundle with generic" : "Format=generic");
  lines.push_back(std::string("CodeDirectory v=20500 flags=") +
                  (adhoc ? "0x2(adhoc)" : "0x0(none)") + " hashes=" + std::to_string(hashes) +
                  "+0 location=embedded");
  if (verbose >= 3) {
    lines.push_back("Hash type=sha256 size=32");
    lines.push_back("CDHash=" + cdhash.substr(0, 40));
  }
  lines.push_back(adhoc ? "Signature=adhoc" : "Signature size=64");
  if (verbose >= 2 && !adhoc)
    lines.push_back("Authority=ed25519 key " + identity.publicKey.substr(0, 16));
  if (!bundle) lines.push_back("Info.plist=not bound");
  lines.push_back("TeamIdentifier=" + (identity.team.empty() ? std::string("not set") : identity.team));
  lines.push_back(bundle ? "Sealed Resources version=2 files=" + std::to_string(hashes)
                         : "Sealed Resources=none");
  lines.push_back("Internal requirements count=0 size=12");
  return lines;
}

Outcome displayBundle(const std::string& given, const std::string& bundle, int verbose) {
  Seal seal;
  if (readSeal(bundle, seal) != SealState::Present)
    return {1, {given + ": code object is not signed at all"}};
  std::string executable;
  if (const auto main = infoPlistString(bundle, "CFBundleExecutable"))
    executable = bundle + "/Contents/MacOS/" + *main;
  return {0, displayLines(executable, seal.manifest.identity, true, seal.manifest.files.size(),
                          sha256Hex(manifestBytes(seal.manifest)), verbose)};
}

// Writes `codeEnd` bytes of `fd` and `trailer` to a new file beside `path` and renames it
// into place, with the mode (and, as root, the owner) of the original.
Status rewriteFile(const std::string& path, int fd, const struct stat& st, std::uint64_t codeEnd,
                   const std::string& trailer) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string temporary = dir + "/." + fileName(path) + ".codesign.XXXXXX";
  foundation::UniqueFd out{::mkostemp(temporary.data(), O_CLOEXEC)};
  if (!out.valid()) return fail(foundation::errnoMessage(dir));
  const auto abandon = [&](int error) {
    ::unlink(temporary.c_str());
    return fail(foundation::errnoMessage(path, error));
  };
  if (!copyPrefix(fd, out.get(), codeEnd) || !writeAll(out.get(), trailer)) return abandon(errno);
  if (::geteuid() == 0 && ::fchown(out.get(), st.st_uid, st.st_gid) != 0) return abandon(errno);
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return abandon(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon(errno);
  return {};
}

Status signFile(const std::string& path, const SignOptions& options) {
  foundation::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return fail(foundation::errnoMessage(path));
  if (!S_ISREG(st.st_mode)) return fail(path + ": bundle format unrecognized, invalid, or unsuitable");
  const auto existing = readFileSignature(fd.get(), static_cast<std::uint64_t>(st.st_size));
  if (existing.state != FileSignature::State::Unsigned && !options.force)
    return fail(path + ": is already signed");
  CodeDirectory directory;
  directory.identity.identifier = options.identifier.value_or(fileName(path));
  directory.identity.team = options.team;
  directory.identity.publicKey = options.key ? options.key->publicKey : "";
  directory.codeSize = existing.codeEnd;
  const auto digest = hashFile(fd.get(), existing.codeEnd);
  if (!digest) return fail(foundation::errnoMessage(path));
  directory.sha256 = *digest;
  const std::string line = directoryLine(directory);
  if (line.empty()) return fail(path + ": the identifier is not valid UTF-8");
  std::string signature;
  if (options.key) {
    const auto made = signDetached(line, options.key->secretKey);
    if (!made) return fail("unusable signing key");
    signature = *made;
  }
  return rewriteFile(path, fd.get(), st, existing.codeEnd, signatureTrailer(directory, signature));
}

Status signBundle(const std::string& bundle, const SignOptions& options) {
  if (!isDirectory(bundle + "/Contents"))
    return fail(bundle + ": bundle format unrecognized, invalid, or unsuitable");
  // A bundle whose Info.plist names a main executable that is not there is no bundle codesign
  // will seal.
  if (const auto main = infoPlistString(bundle, "CFBundleExecutable")) {
    struct stat executable {};
    if (main->empty() || main->find('/') != std::string::npos ||
        ::lstat((bundle + "/Contents/MacOS/" + *main).c_str(), &executable) != 0 || !S_ISREG(executable.st_mode))
      return fail(bundle + ": bundle format unrecognized, invalid, or unsuitable");
  }
  const std::string dir = bundle + "/" + sealDirectory;
  struct stat st {};
  if (::lstat((dir + "/CodeResources").c_str(), &st) == 0 && !options.force)
    return fail(bundle + ": is already signed");
  auto manifest = scanBundle(bundle);
  if (!manifest) return fail(manifest.error());
  const auto notSigned = [&](const std::string& relative) {
    return fail(bundle + ": code object is not signed at all\nIn subcomponent: " + bundle + "/" +
                relative);
  };
  for (const auto& relative :
       nestedExecutables(*manifest, infoPlistString(bundle, "CFBundleExecutable"))) {
    const auto own = readFileSignature(bundle + "/" + relative);
    if (!own || own->state == FileSignature::State::Unsigned) return notSigned(relative);
    if (!own->valid)
      return fail(bundle + ": invalid signature (code or signature have been modified)\n"
                  "In subcomponent: " + bundle + "/" + relative);
    manifest->nestedCode[relative] = own->signature.directory.identity;
  }
  for (const auto& relative : nestedBundles(*manifest)) {
    Seal inner;
    const auto outcome = verifyBundle(bundle + "/" + relative, inner, true, false);
    if (outcome.status != 0) return notSigned(relative);
    manifest->nestedCode[relative] = inner.manifest.identity;
  }
  manifest->identity.identifier =
      options.identifier
          ? *options.identifier
          : infoPlistString(bundle, "CFBundleIdentifier")
                .value_or(std::filesystem::path(bundle).stem().string());
  manifest->identity.team = options.team;
  manifest->identity.publicKey = options.key ? options.key->publicKey : "";
  const std::string bytes = manifestBytes(*manifest);
  if (bytes.empty()) return fail(bundle + ": a file name is not valid UTF-8");
  std::string signature = adhocSignature;
  if (options.key) {
    const auto made = signDetached(bytes, options.key->secretKey);
    if (!made) return fail("unusable signing key");
    signature = *made;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(foundation::errnoMessage(dir));
  if (!isDirectory(dir)) return fail(dir + ": not a directory");
  if (!foundation::writeAtomically(bytes, dir + "/CodeResources", 0644) ||
      !foundation::writeAtomically(signature + "\n", dir + "/CodeSignature", 0644))
    return fail(foundation::errnoMessage(dir));
  return {};
}

}  // namespace

Status sign(const std::string& given, const SignOptions& options) {
  const std::string path = withoutTrailingSlashes(given);
  if (options.key && !fromHex(options.key->secretKey, secretKeyBytes()))
    return fail("unusable signing key");
  if (!options.key && !options.team.empty())
    return fail(path + ": an ad-hoc signature has no team identifier");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(foundation::errnoMessage(path));
  return S_ISDIR(st.st_mode) ? signBundle(path, options) : signFile(path, options);
}

Status removeSignature(const std::string& given) {
  const std::string path = withoutTrailingSlashes(given);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(foundation::errnoMessage(path));
  if (S_ISDIR(st.st_mode)) {
    const std::string dir = path + "/" + sealDirectory;
    if (::unlink((dir + "/CodeResources").c_str()) != 0) {
      if (errno == ENOENT) return fail(path + ": code object is not signed at all");
      return fail(foundation::errnoMessage(dir + "/CodeResources"));
    }
    ::unlink((dir + "/CodeSignature").c_str());
    ::rmdir(dir.c_str());
    return {};
  }
  foundation::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return fail(foundation::errnoMessage(path));
  if (!S_ISREG(st.st_mode)) return fail(path + ": bundle format unrecognized, invalid, or unsuitable");
  const auto existing = readFileSignature(fd.get(), static_cast<std::uint64_t>(st.st_size));
  if (existing.state == FileSignature::State::Unsigned)
    return fail(path + ": code object is not signed at all");
  return rewriteFile(path, fd.get(), st, existing.codeEnd, "");
}

Outcome verify(const std::string& given, const VerifyOptions& options) {
  const std::string path = withoutTrailingSlashes(given);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {1, {foundation::errnoMessage(given)}};
  const Outcome unsuitable{1, {given + ": bundle format unrecognized, invalid, or unsuitable"}};
  CodeIdentity identity;
  std::optional<std::string> bundle;
  if (S_ISDIR(st.st_mode)) {
    if (!isDirectory(path + "/Contents")) return unsuitable;
    bundle = path;
  } else if (S_ISREG(st.st_mode)) {
    bundle = bundleOfMainExecutable(path);
  } else {
    return unsuitable;
  }
  Outcome outcome;
  if (bundle) {
    Seal seal;
    outcome = verifyBundle(*bundle, seal, options.deep, options.strict);
    if (outcome.status != 0) return outcome;
    identity = seal.manifest.identity;
  } else {
    const auto own = readFileSignature(path);
    if (!own || own->state == FileSignature::State::Unsigned)
      return {1, {given + ": code object is not signed at all"}};
    if (!own->valid) return {1, {given + ": invalid signature (code or signature have been modified)"}};
    identity = own->signature.directory.identity;
  }
  if (options.verbose > 0) {
    outcome.messages.push_back(given + ": valid on disk");
    outcome.messages.push_back(given + ": satisfies its Designated Requirement");
  }
  if (options.requirement) {
    if (!satisfies(*options.requirement, identity, readAnchors(options.anchorsDirectory)))
      return {3, {"test-requirement: code failed to satisfy specified code requirement(s)"}};
    if (options.verbose > 0) outcome.messages.push_back(given + ": explicit requirement satisfied");
  }
  return outcome;
}

Outcome verifySealedFile(const std::string& given, const std::string& relative, const VerifyOptions& options) {
  const std::string bundle = withoutTrailingSlashes(given);
  const Outcome invalid{1, {bundle + ": invalid signature (code or signature have been modified)"}};
  Seal seal;
  switch (readSeal(bundle, seal)) {
    case SealState::Unsigned: return {1, {bundle + ": code object is not signed at all"}};
    case SealState::Invalid: return invalid;
    case SealState::Present: break;
  }
  if (!seal.signatureValid) return invalid;
  const Outcome modified{1, {bundle + ": a sealed resource is missing or invalid", "file modified: " + relative}};
  const auto sealed = seal.manifest.files.find(relative);
  if (sealed == seal.manifest.files.end()) return modified;
  foundation::UniqueFd fd{::open((bundle + "/" + relative).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return modified;
  const auto hash = hashFile(fd.get());
  if (!hash || *hash != sealed->second.sha256) return modified;
  if (options.requirement &&
      !satisfies(*options.requirement, seal.manifest.identity, readAnchors(options.anchorsDirectory)))
    return {3, {"test-requirement: code failed to satisfy specified code requirement(s)"}};
  return {0, {}};
}

Outcome display(const std::string& given, int verbose) {
  const std::string path = withoutTrailingSlashes(given);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {1, {foundation::errnoMessage(given)}};
  const Outcome notSigned{1, {given + ": code object is not signed at all"}};
  if (S_ISDIR(st.st_mode)) {
    if (!isDirectory(path + "/Contents"))
      return {1, {given + ": bundle format unrecognized, invalid, or unsuitable"}};
    return displayBundle(given, path, verbose);
  }
  if (!S_ISREG(st.st_mode)) return notSigned;
  if (const auto bundle = bundleOfMainExecutable(path)) {
    auto outcome = displayBundle(given, *bundle, verbose);
    if (outcome.status == 0 && !outcome.messages.empty()) outcome.messages.front() = "Executable=" + path;
    return outcome;
  }
  const auto own = readFileSignature(path);
  if (!own || own->state != FileSignature::State::Present) return notSigned;
  return {0, displayLines(path, own->signature.directory.identity, false, 1,
                          sha256Hex(own->signature.directoryBytes), verbose)};
}

}  // namespace macsim::codesign
