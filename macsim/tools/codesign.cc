#include "macsim/tools/codesign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "foundation/errors.h"
#include "foundation/file_io.h"
#include "foundation/json.h"
#include "foundation/text.h"
#include "macsim/tools/fd_util.h"

namespace macsim::codesign {

namespace {

constexpr const char* sealDirectory = "Contents/_CodeSignature";
constexpr std::size_t maxManifestSize = 64u << 20;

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

std::optional<std::string> hashFile(int fd) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  unsigned char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buffer, static_cast<unsigned long long>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return toHex(digest, sizeof digest);
}

class Scanner {
 public:
  explicit Scanner(Manifest& manifest) : manifest_(manifest) {}

  bool scanDirectory(int dirFd, const std::string& relative) {
    std::vector<std::string> names;
    if (!listDirectory(dirFd, names)) return fail(relative.empty() ? "." : relative);
    for (const auto& name : names) {
      const std::string path = relative.empty() ? name : relative + "/" + name;
      if (path == sealDirectory) continue;
      struct stat st {};
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(path);
      if (S_ISLNK(st.st_mode)) {
        const auto target = readLinkAt(dirFd, name);
        if (!target) return fail(path);
        manifest_.links[path] = *target;
      } else if (S_ISDIR(st.st_mode)) {
        foundation::UniqueFd child{::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (!child.valid()) return fail(path);
        manifest_.directories.insert(path);
        if (!scanDirectory(child.get(), path)) return false;
      } else if (S_ISREG(st.st_mode)) {
        foundation::UniqueFd file{::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        struct stat opened {};
        if (!file.valid() || ::fstat(file.get(), &opened) != 0) return fail(path);
        if (!S_ISREG(opened.st_mode)) return unsupported(path);
        const auto digest = hashFile(file.get());
        if (!digest) return fail(path);
        manifest_.files[path] = {*digest, (opened.st_mode & S_IXUSR) != 0};
      } else {
        return unsupported(path);
      }
    }
    return true;
  }

  std::string error;

 private:
  bool fail(const std::string& path) {
    error = foundation::errnoMessage(path);
    return false;
  }
  bool unsupported(const std::string& path) {
    error = path + ": unsupported file type";
    return false;
  }

  Manifest& manifest_;
};

struct Seal {
  Manifest manifest;
  bool signatureValid = false;
};

enum class SealState { Unsigned, Invalid, Present };

// Reads the seal of `bundle`: Unsigned without CodeResources, Invalid when it or the
// signature cannot be parsed.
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
  const auto signatureText = foundation::readTrustedFile(dir + "/CodeSignature", rules);
  if (!signatureText) return SealState::Present;
  const auto signature =
      fromHex(foundation::trimWhitespace(*signatureText), crypto_sign_BYTES);
  const auto key = fromHex(seal.manifest.publicKey, crypto_sign_PUBLICKEYBYTES);
  seal.signatureValid =
      initialized() && signature && key &&
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(bytes->data()),
                                  bytes->size(),
                                  reinterpret_cast<const unsigned char*>(key->data())) == 0;
  return SealState::Present;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Tokens of the requirement language: words, quoted strings, and the marks = [ ].
struct Token {
  enum Kind { Word, String, Mark } kind;
  std::string text;
};

std::optional<std::vector<Token>> tokenize(std::string_view text, std::string& error) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '"') {
      std::string value;
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i++]);
      }
      if (i >= text.size()) {
        error = "unterminated string";
        return std::nullopt;
      }
      ++i;
      tokens.push_back({Token::String, value});
    } else if (c == '=' || c == '[' || c == ']') {
      tokens.push_back({Token::Mark, std::string(1, c)});
      ++i;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-') {
      std::size_t start = i;
      while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) ||
                                 text[i] == '_' || text[i] == '.' || text[i] == '-'))
        ++i;
      tokens.push_back({Token::Word, std::string(text.substr(start, i - start))});
    } else {
      error = std::string("unexpected character '") + c + "'";
      return std::nullopt;
    }
  }
  return tokens;
}

}  // namespace

std::optional<Manifest> scanBundle(const std::string& bundle, std::string& error) {
  foundation::UniqueFd root{::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!root.valid()) {
    error = foundation::errnoMessage(bundle);
    return std::nullopt;
  }
  if (!initialized()) {
    error = "cannot initialise the crypto library";
    return std::nullopt;
  }
  Manifest manifest;
  Scanner scanner(manifest);
  if (!scanner.scanDirectory(root.get(), "")) {
    error = bundle + "/" + scanner.error;
    return std::nullopt;
  }
  return manifest;
}

std::string manifestBytes(const Manifest& manifest) {
  foundation::Json files = foundation::Json::object();
  for (const auto& [path, file] : manifest.files)
    files[path] = {{"executable", file.executable}, {"sha256", file.sha256}};
  foundation::Json links = foundation::Json::object();
  for (const auto& [path, target] : manifest.links) links[path] = target;
  const foundation::Json object{{"directories", manifest.directories},
                                {"files", files},
                                {"identifier", manifest.identifier},
                                {"links", links},
                                {"publicKey", manifest.publicKey},
                                {"team", manifest.team}};
  // Paths are bytes from the file system; invalid UTF-8 cannot be sealed as JSON text.
  return foundation::jsonLine(object).value_or("");
}

std::optional<Manifest> parseManifest(std::string_view bytes) {
  const auto object = foundation::parseObject(bytes);
  if (!object) return std::nullopt;
  Manifest manifest;
  const auto identifier = foundation::stringMember(*object, "identifier");
  const auto team = foundation::stringMember(*object, "team");
  const auto key = foundation::stringMember(*object, "publicKey");
  if (!identifier || !team || !key) return std::nullopt;
  manifest.identifier = *identifier;
  manifest.team = *team;
  manifest.publicKey = *key;
  const auto files = object->find("files");
  const auto links = object->find("links");
  const auto directories = object->find("directories");
  if (files == object->end() || !files->is_object() || links == object->end() ||
      !links->is_object() || directories == object->end() || !directories->is_array())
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
  compare(sealed.directories, current.directories,
          [](const std::string& path) -> const std::string& { return path; });
  // A path that turned from one kind into another shows as missing and added; one line each.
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

std::optional<Requirement> parseRequirement(std::string_view text, std::string& error) {
  text = foundation::trimWhitespace(text);
  if (!text.empty() && text.front() == '=') text.remove_prefix(1);
  const auto tokens = tokenize(text, error);
  if (!tokens) return std::nullopt;
  Requirement requirement;
  std::size_t i = 0;
  const auto word = [&](std::string_view expected) {
    if (i < tokens->size() && (*tokens)[i].kind != Token::String && (*tokens)[i].text == expected) {
      ++i;
      return true;
    }
    return false;
  };
  const auto value = [&]() -> std::optional<std::string> {
    if (i < tokens->size() && (*tokens)[i].kind != Token::Mark) return (*tokens)[i++].text;
    return std::nullopt;
  };
  if (tokens->empty()) {
    error = "empty requirement";
    return std::nullopt;
  }
  do {
    if (word("anchor")) {
      if (!word("apple")) break;
      word("generic");
      requirement.anchored = true;
    } else if (word("identifier")) {
      requirement.identifier = value();
      if (!requirement.identifier) break;
    } else if (word("certificate")) {
      if (!word("leaf") || !word("[") || !word("subject.OU") || !word("]") || !word("=")) break;
      requirement.team = value();
      if (!requirement.team) break;
    } else {
      break;
    }
    if (i == tokens->size()) return requirement;
  } while (word("and"));
  error = i < tokens->size() ? "unexpected \"" + (*tokens)[i].text + "\"" : "incomplete requirement";
  return std::nullopt;
}

bool satisfies(const Requirement& requirement, const Manifest& manifest,
               const std::vector<std::string>& anchorKeys) {
  if (requirement.anchored &&
      std::find(anchorKeys.begin(), anchorKeys.end(), manifest.publicKey) == anchorKeys.end())
    return false;
  if (requirement.identifier && *requirement.identifier != manifest.identifier) return false;
  if (requirement.team && (manifest.team.empty() || *requirement.team != manifest.team))
    return false;
  return true;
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

bool ensureKeyFiles(const std::string& directory, std::string& error) {
  const std::string keyPath = directory + "/signing.key";
  auto key = readSecretKeyFile(keyPath);
  if (!key) {
    struct stat st {};
    if (::lstat(keyPath.c_str(), &st) == 0) {
      error = keyPath + ": not a usable key file";
      return false;
    }
    key = generateKeyPair();
    if (!key) {
      error = "cannot generate a key";
      return false;
    }
    foundation::UniqueFd fd{::open(keyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    const std::string line = key->secretKey + "\n";
    if (!fd.valid() ||
        ::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      error = foundation::errnoMessage(keyPath);
      ::unlink(keyPath.c_str());
      return false;
    }
  }
  if (!foundation::writeAtomically(key->publicKey + "\n", directory + "/signing.pub", 0644)) {
    error = foundation::errnoMessage(directory + "/signing.pub");
    return false;
  }
  return true;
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

bool signBundle(const std::string& bundle, const KeyPair& key, const std::string& identifier,
                const std::string& team, std::string& error) {
  if (!isDirectory(bundle + "/Contents")) {
    error = bundle + ": bundle format unrecognized";
    return false;
  }
  const auto secret = fromHex(key.secretKey, crypto_sign_SECRETKEYBYTES);
  if (!initialized() || !secret) {
    error = "unusable signing key";
    return false;
  }
  const std::string dir = bundle + "/" + sealDirectory;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    error = foundation::errnoMessage(dir);
    return false;
  }
  if (!isDirectory(dir)) {
    error = dir + ": not a directory";
    return false;
  }
  ::unlink((dir + "/CodeResources").c_str());
  ::unlink((dir + "/CodeSignature").c_str());
  auto manifest = scanBundle(bundle, error);
  if (!manifest) return false;
  manifest->identifier = identifier;
  manifest->team = team;
  manifest->publicKey = key.publicKey;
  const std::string bytes = manifestBytes(*manifest);
  if (bytes.empty()) {
    error = bundle + ": a file name is not valid UTF-8";
    return false;
  }
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), reinterpret_cast<const unsigned char*>(secret->data()));
  if (!foundation::writeAtomically(bytes, dir + "/CodeResources", 0644) ||
      !foundation::writeAtomically(toHex(signature, sizeof signature) + "\n",
                                   dir + "/CodeSignature", 0644)) {
    error = foundation::errnoMessage(dir);
    return false;
  }
  return true;
}

namespace {

// The checks every bundle gets, outer or nested: sealed, signature intact, contents unchanged.
Outcome verifyBundle(const std::string& path, Seal& seal, bool deep) {
  switch (readSeal(path, seal)) {
    case SealState::Unsigned: return {1, {path + ": code object is not signed at all"}};
    case SealState::Invalid:
      return {1, {path + ": invalid signature (code or signature have been modified)"}};
    case SealState::Present: break;
  }
  if (!seal.signatureValid)
    return {1, {path + ": invalid signature (code or signature have been modified)"}};
  std::string error;
  const auto current = scanBundle(path, error);
  if (!current) return {1, {path + ": a sealed resource is missing or invalid", error}};
  const auto differences = compareContents(seal.manifest, *current);
  if (!differences.empty()) {
    Outcome outcome{1, {path + ": a sealed resource is missing or invalid"}};
    outcome.messages.insert(outcome.messages.end(), differences.begin(), differences.end());
    return outcome;
  }
  if (deep) {
    for (const auto& nested : nestedBundles(seal.manifest)) {
      Seal inner;
      auto outcome = verifyBundle(path + "/" + nested, inner, true);
      if (outcome.status != 0) {
        outcome.messages.push_back("In subcomponent: " + path + "/" + nested);
        return outcome;
      }
    }
  }
  return {0, {}};
}

}  // namespace

Outcome verify(const std::string& path, const VerifyOptions& options) {
  std::string bundle = path;
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
  if (!isDirectory(bundle)) return {1, {path + ": code object is not signed at all"}};
  Seal seal;
  Outcome outcome = verifyBundle(bundle, seal, options.deep);
  if (outcome.status != 0) return outcome;
  if (options.verbose > 0) {
    outcome.messages.push_back(path + ": valid on disk");
    outcome.messages.push_back(path + ": satisfies its Designated Requirement");
  }
  if (options.requirement) {
    if (!satisfies(*options.requirement, seal.manifest, readAnchors(options.anchorsDirectory)))
      return {3, {"test-requirement: code failed to satisfy specified code requirement(s)"}};
    if (options.verbose > 0) outcome.messages.push_back(path + ": explicit requirement satisfied");
  }
  return outcome;
}

std::optional<std::string> enclosingBundle(const std::string& path) {
  std::string candidate = path;
  while (candidate.size() > 1 && candidate.back() == '/') candidate.pop_back();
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

Outcome display(const std::string& given) {
  const auto notSigned = Outcome{1, {given + ": code object is not signed at all"}};
  // "a/./b" and "a//b" name the same file as "a/b", which is how the seal lists it.
  std::string path = std::filesystem::path(given).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto bundle = enclosingBundle(path);
  if (!bundle) return notSigned;
  Seal seal;
  if (readSeal(*bundle, seal) != SealState::Present) return notSigned;

  std::string executable;
  std::string relative = path.size() > bundle->size() ? path.substr(bundle->size() + 1) : "";
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  if (!relative.empty()) {
    // A file inside the bundle is signed when the seal covers it.
    if (seal.manifest.files.count(relative) == 0) return notSigned;
    executable = path;
  } else if (const auto name = infoPlistString(*bundle, "CFBundleExecutable")) {
    executable = *bundle + "/Contents/MacOS/" + *name;
  }
  Outcome outcome;
  if (!executable.empty()) outcome.messages.push_back("Executable=" + executable);
  outcome.messages.push_back("Identifier=" + seal.manifest.identifier);
  outcome.messages.push_back("Format=app bundle with generic");
  outcome.messages.push_back("CodeDirectory v=20500 flags=0x0(none) hashes=" +
                             std::to_string(seal.manifest.files.size()) + "+0 location=embedded");
  outcome.messages.push_back("Hash type=sha256 size=32");
  outcome.messages.push_back("Signature size=64");
  outcome.messages.push_back("Authority=ed25519 key " + seal.manifest.publicKey.substr(0, 16));
  outcome.messages.push_back(
      "TeamIdentifier=" + (seal.manifest.team.empty() ? std::string("not set") : seal.manifest.team));
  outcome.messages.push_back("Sealed Resources version=2 files=" +
                             std::to_string(seal.manifest.files.size()));
  outcome.messages.push_back("Internal requirements count=0 size=12");
  return outcome;
}

}  // namespace macsim::codesign
