#include "macsim/tools/codesign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "foundation/errors.h"
#include "foundation/file_io.h"
#include "foundation/json.h"
#include "foundation/text.h"
#include "foundation/unique_fd.h"
#include "macsim/tools/fd_util.h"

namespace macsim::codesign {

using foundation::fail;
using foundation::Result;
using foundation::Status;
using foundation::writeAll;

namespace {

constexpr const char* sealDirectory = "Contents/_CodeSignature";
constexpr const char* footerPrefix = "macsim-code-signature ";
constexpr const char* adhocSignature = "adhoc";
constexpr std::size_t maxManifestSize = 64u << 20;
constexpr std::size_t maxRequirementSize = 64u << 10;
constexpr int maxRequirementDepth = 32;

bool initialized() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string toHex(const unsigned char* data, std::size_t size) {
  std::string hex(size * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), data, size);
  hex.pop_back();
  return hex;
}

std::optional<std::string> fromHex(std::string_view hex, std::size_t size) {
  if (hex.size() != size * 2) return std::nullopt;
  std::string bytes(size, '\0');
  std::size_t length = 0;
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), size, hex.data(), hex.size(),
                     nullptr, &length, nullptr) != 0 ||
      length != size)
    return std::nullopt;
  return bytes;
}

bool isLowerHex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return toHex(digest, sizeof digest);
}

// SHA-256 of the first `size` bytes of `fd` (all of it when absent), read at offsets.
std::optional<std::string> hashFile(int fd, std::optional<std::uint64_t> size = std::nullopt) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  unsigned char buffer[65536];
  std::uint64_t offset = 0;
  while (!size || offset < *size) {
    std::size_t want = sizeof buffer;
    if (size) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *size - offset));
    const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) {
      if (size) return std::nullopt;
      break;
    }
    crypto_hash_sha256_update(&state, buffer, static_cast<unsigned long long>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return toHex(digest, sizeof digest);
}

std::optional<std::string> signDetached(std::string_view bytes, const KeyPair& key) {
  const auto secret = fromHex(key.secretKey, crypto_sign_SECRETKEYBYTES);
  if (!initialized() || !secret) return std::nullopt;
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), reinterpret_cast<const unsigned char*>(secret->data()));
  return toHex(signature, sizeof signature);
}

bool verifyDetached(std::string_view bytes, std::string_view signatureHex,
                    std::string_view publicKeyHex) {
  const auto signature = fromHex(signatureHex, crypto_sign_BYTES);
  const auto key = fromHex(publicKeyHex, crypto_sign_PUBLICKEYBYTES);
  return initialized() && signature && key &&
         crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     bytes.size(),
                                     reinterpret_cast<const unsigned char*>(key->data())) == 0;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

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

class Scanner {
 public:
  explicit Scanner(Manifest& manifest) : manifest_(manifest) {}

  bool scanDirectory(int dirFd, const std::string& relative) {
    std::vector<std::string> names;
    if (!listDirectory(dirFd, names)) return failed(relative.empty() ? "." : relative);
    for (const auto& name : names) {
      const std::string path = relative.empty() ? name : relative + "/" + name;
      if (path == sealDirectory) continue;
      struct stat st {};
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(path);
      if (S_ISLNK(st.st_mode)) {
        const auto target = readLinkAt(dirFd, name);
        if (!target) return failed(path);
        manifest_.links[path] = *target;
      } else if (S_ISDIR(st.st_mode)) {
        foundation::UniqueFd child{
            ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (!child.valid()) return failed(path);
        manifest_.directories.insert(path);
        if (!scanDirectory(child.get(), path)) return false;
      } else if (S_ISREG(st.st_mode)) {
        foundation::UniqueFd file{
            ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        struct stat opened {};
        if (!file.valid() || ::fstat(file.get(), &opened) != 0) return failed(path);
        if (!S_ISREG(opened.st_mode)) return unsupported(path);
        const auto digest = hashFile(file.get());
        if (!digest) return failed(path);
        manifest_.files[path] = {*digest, (opened.st_mode & S_IXUSR) != 0};
      } else {
        return unsupported(path);
      }
    }
    return true;
  }

  std::string error;

 private:
  bool failed(const std::string& path) {
    error = foundation::errnoMessage(path);
    return false;
  }
  bool unsupported(const std::string& path) {
    error = path + ": unsupported file type";
    return false;
  }

  Manifest& manifest_;
};

foundation::Json identityJson(const CodeIdentity& identity) {
  return {{"identifier", identity.identifier},
          {"publicKey", identity.publicKey},
          {"team", identity.team}};
}

std::optional<CodeIdentity> identityFrom(const foundation::Json& object) {
  const auto identifier = foundation::stringMember(object, "identifier");
  const auto team = foundation::stringMember(object, "team");
  const auto key = foundation::stringMember(object, "publicKey");
  if (!identifier || identifier->empty() || !team || !key) return std::nullopt;
  if (!key->empty() && !isLowerHex(*key, crypto_sign_PUBLICKEYBYTES * 2)) return std::nullopt;
  return CodeIdentity{*identifier, *team, *key};
}

std::string directoryLine(const CodeDirectory& directory) {
  const foundation::Json object{{"codeSize", directory.codeSize},
                                {"identifier", directory.identity.identifier},
                                {"publicKey", directory.identity.publicKey},
                                {"sha256", directory.sha256},
                                {"team", directory.identity.team}};
  return foundation::jsonLine(object).value_or("");
}

// A single file's own signature as found on disk.
struct FileSignature {
  enum class State { Unsigned, Invalid, Present } state = State::Unsigned;
  EmbeddedSignature signature;
  bool valid = false;           // Present, and signature and code digest hold
  std::uint64_t codeEnd = 0;    // where the code ends (the file's size when unsigned)
};

FileSignature readFileSignature(int fd, std::uint64_t size) {
  FileSignature result;
  result.codeEnd = size;
  if (size < footerSize) return result;
  std::string footer(footerSize, '\0');
  if (::pread(fd, footer.data(), footerSize, static_cast<off_t>(size - footerSize)) !=
      static_cast<ssize_t>(footerSize))
    return result;
  const auto length = trailerLength(footer);
  if (!length) return result;
  result.state = FileSignature::State::Invalid;
  if (*length > maxTrailerSize || *length + footerSize > size) return result;
  result.codeEnd = size - footerSize - *length;
  std::string trailer(*length, '\0');
  if (::pread(fd, trailer.data(), *length, static_cast<off_t>(result.codeEnd)) !=
      static_cast<ssize_t>(*length))
    return result;
  auto parsed = parseTrailer(trailer, size);
  if (!parsed) return result;
  result.state = FileSignature::State::Present;
  result.signature = std::move(*parsed);
  const auto& identity = result.signature.directory.identity;
  const bool signatureHolds =
      identity.publicKey.empty()
          ? result.signature.signatureHex.empty()
          : verifyDetached(result.signature.directoryBytes, result.signature.signatureHex,
                           identity.publicKey);
  const auto digest = hashFile(fd, result.signature.directory.codeSize);
  result.valid = signatureHolds && digest && *digest == result.signature.directory.sha256;
  return result;
}

std::optional<FileSignature> readFileSignature(const std::string& path) {
  foundation::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return readFileSignature(fd.get(), static_cast<std::uint64_t>(st.st_size));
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
  const auto bundle = enclosingBundle(normal);
  if (!bundle || *bundle == normal) return std::nullopt;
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
    const auto made = signDetached(line, *options.key);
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
    const auto made = signDetached(bytes, *options.key);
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

// Tokens of the requirement language: words, quoted strings, and the marks = [ ] ( ).
struct Token {
  enum Kind { Word, String, Mark } kind;
  std::string text;
};

bool wordCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}

Result<std::vector<Token>> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (text.substr(i, 2) == "/*") {
      const auto end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return fail("unterminated comment");
      i = end + 2;
    } else if (c == '"') {
      std::string value;
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i++]);
      }
      if (i >= text.size()) return fail("unterminated string");
      ++i;
      tokens.push_back({Token::String, value});
    } else if (c == '=' || c == '[' || c == ']' || c == '(' || c == ')') {
      tokens.push_back({Token::Mark, std::string(1, c)});
      ++i;
    } else if (wordCharacter(c)) {
      const std::size_t start = i;
      while (i < text.size() && wordCharacter(text[i])) ++i;
      tokens.push_back({Token::Word, std::string(text.substr(start, i - start))});
    } else {
      return fail(std::string("unexpected character '") + c + "'");
    }
  }
  return tokens;
}

class RequirementParser {
 public:
  explicit RequirementParser(const std::vector<Token>& tokens) : tokens_(tokens) {}

  Result<Requirement> parse() {
    if (tokens_.empty()) return fail("empty requirement");
    auto requirement = expression(0);
    if (!requirement) return requirement;
    if (i_ != tokens_.size()) return unexpected();
    return requirement;
  }

 private:
  // expression: term { "or" term }; term: factor { "and" factor }.
  Result<Requirement> expression(int depth) { return chain(depth, "or", Requirement::Kind::Or); }

  Result<Requirement> chain(int depth, const char* joiner, Requirement::Kind kind) {
    const bool disjunction = kind == Requirement::Kind::Or;
    auto first = disjunction ? chain(depth, "and", Requirement::Kind::And) : factor(depth);
    if (!first || !atWord(joiner)) return first;
    Requirement joined{kind, {}, {std::move(*first)}};
    while (word(joiner)) {
      auto next = disjunction ? chain(depth, "and", Requirement::Kind::And) : factor(depth);
      if (!next) return next;
      joined.operands.push_back(std::move(*next));
    }
    return joined;
  }

  Result<Requirement> factor(int depth) {
    if (mark("(")) {
      if (depth >= maxRequirementDepth) return fail("requirement nested too deeply");
      auto inner = expression(depth + 1);
      if (!inner) return inner;
      if (!mark(")")) return unexpected();
      return inner;
    }
    if (word("anchor")) {
      if (!word("apple")) return unexpected();
      return Requirement{word("generic") ? Requirement::Kind::AnchorAppleGeneric
                                         : Requirement::Kind::AnchorApple, {}, {}};
    }
    if (word("identifier")) {
      mark("=");
      const auto text = value();
      if (!text) return unexpected();
      return Requirement{Requirement::Kind::Identifier, *text, {}};
    }
    if (word("certificate")) {
      if (!word("leaf") || !mark("[") || !word("subject.OU") || !mark("]") || !mark("="))
        return unexpected();
      const auto text = value();
      if (!text) return unexpected();
      return Requirement{Requirement::Kind::Team, *text, {}};
    }
    return unexpected();
  }

  bool atWord(std::string_view expected) const {
    return i_ < tokens_.size() && tokens_[i_].kind == Token::Word && tokens_[i_].text == expected;
  }
  bool word(std::string_view expected) {
    if (!atWord(expected)) return false;
    ++i_;
    return true;
  }
  bool mark(std::string_view expected) {
    if (i_ >= tokens_.size() || tokens_[i_].kind != Token::Mark || tokens_[i_].text != expected)
      return false;
    ++i_;
    return true;
  }
  std::optional<std::string> value() {
    if (i_ >= tokens_.size() || tokens_[i_].kind == Token::Mark) return std::nullopt;
    return tokens_[i_++].text;
  }
  foundation::Failure unexpected() const {
    return fail(i_ < tokens_.size() ? "unexpected \"" + tokens_[i_].text + "\""
                                    : std::string("incomplete requirement"));
  }

  const std::vector<Token>& tokens_;
  std::size_t i_ = 0;
};

}  // namespace

Result<Manifest> scanBundle(const std::string& bundle) {
  foundation::UniqueFd root{::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!root.valid()) return fail(foundation::errnoMessage(bundle));
  if (!initialized()) return fail("cannot initialise the crypto library");
  Manifest manifest;
  Scanner scanner(manifest);
  if (!scanner.scanDirectory(root.get(), "")) return fail(bundle + "/" + scanner.error);
  return manifest;
}

std::string manifestBytes(const Manifest& manifest) {
  foundation::Json files = foundation::Json::object();
  for (const auto& [path, file] : manifest.files)
    files[path] = {{"executable", file.executable}, {"sha256", file.sha256}};
  foundation::Json links = foundation::Json::object();
  for (const auto& [path, target] : manifest.links) links[path] = target;
  foundation::Json nested = foundation::Json::object();
  for (const auto& [path, identity] : manifest.nestedCode) nested[path] = identityJson(identity);
  const foundation::Json object{{"directories", manifest.directories},
                                {"files", files},
                                {"identifier", manifest.identity.identifier},
                                {"links", links},
                                {"nestedCode", nested},
                                {"publicKey", manifest.identity.publicKey},
                                {"team", manifest.identity.team}};
  // Paths are bytes from the file system; invalid UTF-8 cannot be sealed as JSON text.
  return foundation::jsonLine(object).value_or("");
}

std::optional<Manifest> parseManifest(std::string_view bytes) {
  const auto object = foundation::parseObject(bytes);
  if (!object) return std::nullopt;
  Manifest manifest;
  const auto identity = identityFrom(*object);
  if (!identity) return std::nullopt;
  manifest.identity = *identity;
  const auto member = [&](const char* name) -> const foundation::Json* {
    const auto it = object->find(name);
    return it == object->end() ? nullptr : &*it;
  };
  const auto* files = member("files");
  const auto* links = member("links");
  const auto* directories = member("directories");
  const auto* nested = member("nestedCode");
  if (!files || !files->is_object() || !links || !links->is_object() || !directories ||
      !directories->is_array() || !nested || !nested->is_object())
    return std::nullopt;
  for (const auto& [path, entry] : files->items()) {
    if (!entry.is_object()) return std::nullopt;
    const auto digest = foundation::stringMember(entry, "sha256");
    const auto executable = foundation::boolMember(entry, "executable");
    if (!digest || !executable) return std::nullopt;
    manifest.files[path] = {*digest, *executable};
  }
  for (const auto& [path, target] : links->items()) {
    if (!target.is_string()) return std::nullopt;
    manifest.links[path] = target.get<std::string>();
  }
  for (const auto& path : *directories) {
    if (!path.is_string()) return std::nullopt;
    manifest.directories.insert(path.get<std::string>());
  }
  for (const auto& [path, entry] : nested->items()) {
    const auto code = entry.is_object() ? identityFrom(entry) : std::nullopt;
    if (!code) return std::nullopt;
    manifest.nestedCode[path] = *code;
  }
  return manifest;
}

std::vector<std::string> compareContents(const Manifest& sealed, const Manifest& current) {
  std::vector<std::string> lines;
  const auto compare = [&](const auto& before, const auto& after, auto keyOf) {
    for (const auto& entry : before) {
      const auto& key = keyOf(entry);
      const auto now = after.find(key);
      if (now == after.end()) {
        lines.push_back("file missing: " + key);
      } else if (!(*now == entry)) {
        lines.push_back("file modified: " + key);
      }
    }
    for (const auto& entry : after)
      if (before.find(keyOf(entry)) == before.end()) lines.push_back("file added: " + keyOf(entry));
  };
  const auto first = [](const auto& pair) -> const std::string& { return pair.first; };
  compare(sealed.files, current.files, first);
  compare(sealed.links, current.links, first);
  compare(sealed.directories, current.directories, [](const std::string& path) -> const std::string& { return path; });
  // A file that became a link (or the reverse) shows as missing and added: one line is enough.
  std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.find(": ") + 2) < b.substr(b.find(": ") + 2);
  });
  return lines;
}

std::vector<std::string> nestedBundles(const Manifest& manifest) {
  std::vector<std::string> nested;
  for (const auto& dir : manifest.directories)
    if (endsWith(dir, ".app") && manifest.directories.count(dir + "/Contents") != 0)
      nested.push_back(dir);
  return nested;
}

std::vector<std::string> nestedExecutables(const Manifest& manifest,
                                           const std::optional<std::string>& mainExecutable) {
  constexpr std::string_view folder = "Contents/MacOS/";
  std::vector<std::string> nested;
  for (const auto& [path, file] : manifest.files) {
    if (path.rfind(folder, 0) != 0) continue;
    const std::string name = path.substr(folder.size());
    if (name.find('/') != std::string::npos || (mainExecutable && name == *mainExecutable)) continue;
    nested.push_back(path);
  }
  return nested;
}

std::string signatureTrailer(const CodeDirectory& directory, const std::string& signatureHex) {
  const std::string body = directoryLine(directory) +
                           (signatureHex.empty() ? std::string(adhocSignature) : signatureHex) + "\n";
  char length[16];
  std::snprintf(length, sizeof length, "%09zu", body.size());
  return body + footerPrefix + length + "\n";
}

std::optional<std::size_t> trailerLength(std::string_view footer) {
  const std::string_view prefix = footerPrefix;
  if (footer.size() != footerSize || footer.substr(0, prefix.size()) != prefix ||
      footer.back() != '\n')
    return std::nullopt;
  const auto digits = footer.substr(prefix.size(), footerSize - prefix.size() - 1);
  std::size_t length = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  return length;
}

std::optional<EmbeddedSignature> parseTrailer(std::string_view trailer, std::uint64_t fileSize) {
  const auto newline = trailer.find('\n');
  if (newline == std::string_view::npos || trailer.empty() || trailer.back() != '\n')
    return std::nullopt;
  EmbeddedSignature result;
  result.directoryBytes = std::string(trailer.substr(0, newline + 1));
  const auto signature = trailer.substr(newline + 1, trailer.size() - newline - 2);
  const auto object = foundation::parseObject(result.directoryBytes);
  if (!object) return std::nullopt;
  const auto identity = identityFrom(*object);
  const auto digest = foundation::stringMember(*object, "sha256");
  const auto size = object->find("codeSize");
  if (!identity || !digest || !isLowerHex(*digest, 64) || size == object->end() ||
      !size->is_number_unsigned())
    return std::nullopt;
  result.directory = {*identity, size->get<std::uint64_t>(), *digest};
  // One spelling per directory, and the code, trailer and footer make up the whole file.
  if (directoryLine(result.directory) != result.directoryBytes) return std::nullopt;
  if (result.directory.codeSize > fileSize ||
      fileSize - result.directory.codeSize != trailer.size() + footerSize)
    return std::nullopt;
  if (identity->publicKey.empty()) {
    if (signature != adhocSignature) return std::nullopt;
  } else {
    if (!isLowerHex(signature, crypto_sign_BYTES * 2)) return std::nullopt;
    result.signatureHex = std::string(signature);
  }
  return result;
}

Result<Requirement> parseRequirement(std::string_view text) {
  const auto tokens = tokenize(text);
  if (!tokens) return fail(tokens.error());
  return RequirementParser(*tokens).parse();
}

Result<Requirement> requirementFromArgument(const std::string& argument) {
  const auto compiled = [](std::string_view source) -> Result<Requirement> {
    auto requirement = parseRequirement(source);
    if (!requirement)
      return fail("Requirement syntax error: " + requirement.error() +
                  "\ninvalid requirement specification");
    return requirement;
  };
  if (!argument.empty() && argument.front() == '=') return compiled(std::string_view(argument).substr(1));
  std::optional<std::string> source;
  if (argument == "-") {
    std::string input;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0 && input.size() <= maxRequirementSize)
      input.append(buffer, n);
    if (input.size() <= maxRequirementSize) source = std::move(input);
  } else {
    source = foundation::readFileFollowing(argument, maxRequirementSize);
  }
  if (!source)
    return fail(foundation::errnoMessage(argument == "-" ? "stdin" : argument) +
                "\ninvalid requirement specification");
  if (!source->empty() && static_cast<unsigned char>(source->front()) == 0xfa)
    return fail(argument + ": compiled requirements are not supported here" +
                "\ninvalid requirement specification");
  return compiled(*source);
}

bool satisfies(const Requirement& requirement, const CodeIdentity& identity,
               const std::vector<std::string>& anchorKeys) {
  switch (requirement.kind) {
    case Requirement::Kind::And:
      return std::all_of(requirement.operands.begin(), requirement.operands.end(),
                         [&](const Requirement& r) { return satisfies(r, identity, anchorKeys); });
    case Requirement::Kind::Or:
      return std::any_of(requirement.operands.begin(), requirement.operands.end(),
                         [&](const Requirement& r) { return satisfies(r, identity, anchorKeys); });
    case Requirement::Kind::AnchorApple: return false;
    case Requirement::Kind::AnchorAppleGeneric:
      return !identity.publicKey.empty() &&
             std::find(anchorKeys.begin(), anchorKeys.end(), identity.publicKey) != anchorKeys.end();
    case Requirement::Kind::Identifier: return identity.identifier == requirement.value;
    case Requirement::Kind::Team: return !identity.team.empty() && identity.team == requirement.value;
  }
  return false;
}

std::optional<KeyPair> generateKeyPair() {
  if (!initialized()) return std::nullopt;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  KeyPair pair{toHex(pk, sizeof pk), toHex(sk, sizeof sk)};
  sodium_memzero(sk, sizeof sk);
  return pair;
}

std::optional<KeyPair> readSecretKeyFile(const std::string& path) {
  if (!initialized()) return std::nullopt;
  foundation::TrustRules rules;
  rules.maxSize = 1024;
  const auto text = foundation::readTrustedFile(path, rules);
  if (!text) return std::nullopt;
  const auto secret = fromHex(foundation::trimWhitespace(*text), crypto_sign_SECRETKEYBYTES);
  if (!secret) return std::nullopt;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_ed25519_sk_to_pk(pk, reinterpret_cast<const unsigned char*>(secret->data()));
  return KeyPair{toHex(pk, sizeof pk), std::string(foundation::trimWhitespace(*text))};
}

Status ensureKeyFiles(const std::string& directory) {
  const std::string keyPath = directory + "/signing.key";
  auto key = readSecretKeyFile(keyPath);
  if (!key) {
    struct stat st {};
    if (::lstat(keyPath.c_str(), &st) == 0) return fail(keyPath + ": not a usable key file");
    key = generateKeyPair();
    if (!key) return fail("cannot generate a key");
    foundation::UniqueFd fd{
        ::open(keyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (!fd.valid() || !writeAll(fd.get(), key->secretKey + "\n")) {
      const int error = errno;
      ::unlink(keyPath.c_str());
      return fail(foundation::errnoMessage(keyPath, error));
    }
  }
  if (!foundation::writeAtomically(key->publicKey + "\n", directory + "/signing.pub", 0644))
    return fail(foundation::errnoMessage(directory + "/signing.pub"));
  return {};
}

std::vector<std::string> readAnchors(const std::string& directory) {
  std::vector<std::string> keys;
  foundation::UniqueFd dir{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  std::vector<std::string> names;
  if (!dir.valid() || !listDirectory(dir.get(), names)) return keys;
  foundation::TrustRules rules;
  rules.maxSize = 1024;
  for (const auto& name : names) {
    if (!endsWith(name, ".pub")) continue;
    const auto text = foundation::readTrustedFile(directory + "/" + name, rules);
    if (!text) continue;
    const auto key = foundation::trimWhitespace(*text);
    if (fromHex(key, crypto_sign_PUBLICKEYBYTES)) keys.emplace_back(key);
  }
  return keys;
}

Status sign(const std::string& given, const SignOptions& options) {
  const std::string path = withoutTrailingSlashes(given);
  if (options.key && !fromHex(options.key->secretKey, crypto_sign_SECRETKEYBYTES))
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

std::optional<std::string> enclosingBundle(const std::string& path) {
  std::string candidate = withoutTrailingSlashes(path);
  while (!candidate.empty()) {
    if (endsWith(candidate, ".app") && isDirectory(candidate + "/Contents")) return candidate;
    const auto slash = candidate.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    candidate.resize(slash);
  }
  return std::nullopt;
}

std::optional<std::string> infoPlistString(const std::string& bundle, const std::string& key) {
  foundation::TrustRules rules;
  rules.maxSize = 1u << 20;
  const auto text = foundation::readTrustedFile(bundle + "/Contents/Info.plist", rules);
  if (!text) return std::nullopt;
  pugi::xml_document document;
  if (!document.load_buffer(text->data(), text->size())) return std::nullopt;
  for (const auto& node : document.child("plist").child("dict").children("key")) {
    if (node.text().as_string() != key) continue;
    const auto value = node.next_sibling();
    if (std::strcmp(value.name(), "string") == 0) return std::string(value.text().as_string());
    return std::nullopt;
  }
  return std::nullopt;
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
