#include "macsim/tools/codesign/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/errors.h"
#include "foundation/json.h"
#include "foundation/unique_fd.h"
#include "macsim/tools/codesign/hashing.h"
#include "macsim/tools/fd_util.h"

namespace macsim::codesign {

using foundation::fail;
using foundation::Result;

namespace {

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

}  // namespace

Result<Manifest> scanBundle(const std::string& bundle) {
  foundation::UniqueFd root{::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!root.valid()) return fail(foundation::errnoMessage(bundle));
  if (!cryptoReady()) return fail("cannot initialise the crypto library");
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

namespace {

// The nested-code place `path` lies directly in (its parent directory), or null.
const char* placeOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return nullptr;
  const std::string_view parent(path.data(), slash);
  for (const char* place : nestedCodePlaces)
    if (parent == place) return place;
  return nullptr;
}

}  // namespace

std::vector<std::string> nestedBundles(const Manifest& manifest) {
  std::vector<std::string> nested;
  for (const auto& dir : manifest.directories)
    if (placeOf(dir) && manifest.directories.count(dir + "/Contents") != 0) nested.push_back(dir);
  return nested;
}

std::vector<std::string> nestedExecutables(const Manifest& manifest,
                                           const std::optional<std::string>& mainExecutable) {
  const std::string main = mainExecutable ? "Contents/MacOS/" + *mainExecutable : std::string();
  std::vector<std::string> nested;
  for (const auto& [path, file] : manifest.files)
    if (placeOf(path) && path != main) nested.push_back(path);
  return nested;
}

}  // namespace macsim::codesign
