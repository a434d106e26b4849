// macsim create: the tree of a new simulated Mac, written below DIR without following links.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>

#include "foundation/errors.h"
#include "foundation/file_io.h"
#include "macsim/sandbox/common.h"
#include "macsim/sandbox/macos_programs.h"
#include "macsim/sandbox/sandbox.h"
#include "macsim/sandbox/system_version.h"

namespace macsim {

namespace {

using foundation::fail;

struct DirectorySpec {
  const char* path;  // inside the root
  mode_t mode;
  Owner owner;
};

constexpr Owner rootOwner{0, 0};
constexpr Owner adminOwner{0, adminGid};
constexpr Owner consoleOwner{consoleUid, staffGid};
constexpr Owner tccOwner{tccUid, tccGid};
constexpr Owner hostedOwner{hostedUid, hostedGid};

const DirectorySpec rootDirectories[] = {
    {"private", 0755, rootOwner},
    {"private/etc", 0755, rootOwner},
    {"private/tmp", 01777, rootOwner},
    {"private/var", 0755, rootOwner},
    {"private/var/db", 0755, rootOwner},
    // Passable but not listable: its state files are root's alone (0600), while codesign-anchors
    // is the trust store every user's codesign checks signatures against, as macOS's is.
    {"private/var/db/macsim", 0711, rootOwner},
    {"private/var/db/macsim-hosted", 0700, hostedOwner},
    {"private/var/db/dslocal", 0755, rootOwner},
    {"private/var/db/dslocal/nodes", 0755, rootOwner},
    {"private/var/db/dslocal/nodes/Default", 0755, rootOwner},
    {"private/var/db/dslocal/nodes/Default/users", 0755, rootOwner},
    {"private/var/db/dslocal/nodes/Default/groups", 0755, rootOwner},
    {"private/var/empty", 0755, rootOwner},
    {"private/var/log", 0755, rootOwner},
    {"private/var/root", 0750, rootOwner},
    {"private/var/run", 0755, rootOwner},
    {"private/var/run/macsim", 0755, rootOwner},
    {"private/var/run/user", 0755, rootOwner},
    {"private/var/run/user/501", 0700, consoleOwner},
    {"private/var/tmp", 01777, rootOwner},
    {"usr", 0755, rootOwner},
    {"dev", 0755, rootOwner},
    {"proc", 0555, rootOwner},
    {"Applications", 0775, adminOwner},
    {"Library", 0755, rootOwner},
    {"Library/Application Support", 0755, rootOwner},
    {"Library/Application Support/com.apple.TCC", 0700, tccOwner},
    {"Library/LaunchAgents", 0755, rootOwner},
    {"Library/LaunchDaemons", 0755, rootOwner},
    {"Library/Logs", 0755, rootOwner},
    {"Library/Preferences", 0755, rootOwner},
    {"System", 0755, rootOwner},
    {"System/Library", 0755, rootOwner},
    {"System/Library/CoreServices", 0755, rootOwner},
    {"Users", 0755, rootOwner},
    {"Users/Shared", 01777, rootOwner},
    {"Users/alex", 0755, consoleOwner},
};

// Directories whose mode and owner no image may change: the root service's and the hosted
// service's state.
const DirectorySpec guardedDirectories[] = {
    {"private/var/db/macsim", 0711, rootOwner},
    {"private/var/db/macsim-hosted", 0700, hostedOwner},
    {"System/Library/CoreServices", 0755, rootOwner},
};

// As on macOS: the familiar top-level names lead into /private.
const std::pair<const char*, const char*> rootLinks[] = {
    {"etc", "private/etc"},
    {"var", "private/var"},
    {"tmp", "private/tmp"},
    // Where Linux programs among the stand-ins look for runtime files.
    {"run", "private/var/run"},
};

// Host top-level directories that merged-/usr systems make links into /usr. /bin is the Mac's
// own (makeBin).
const char* const hostSystemDirectories[] = {"sbin", "lib", "lib32", "lib64", "libx32"};

// The preload that records every program run, and where its records go (everyone may add one,
// nobody but root lists or reads them).
constexpr const char* execRecordPreload = "lib/macsim/libmacsim-exec-record.so";
constexpr const char* execRecordDirectory = "private/var/log/macsim-exec-record";

// Host configuration programs inside need (the dynamic linker's cache, alternatives, fonts, …).
const char* const hostEtcEntries[] = {
    "alternatives", "bash.bashrc", "ca-certificates.conf", "dbus-1", "debian_version",
    "fonts", "gai.conf", "host.conf", "inputrc", "ld.so.cache", "ld.so.conf", "ld.so.conf.d",
    "localtime", "machine-id", "magic", "magic.mime", "mime.types", "os-release", "profile",
    "protocols", "resolv.conf", "services", "ssl/certs", "ssl/openssl.cnf", "terminfo",
    "timezone", "X11", "xdg",
};

std::string inRoot(std::string_view path) { return std::string(rootName) + "/" + std::string(path); }

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

// Marks a directory of the overlay's upper layer opaque, so nothing below it shows through. The
// overlay is mounted in the sandbox's user namespace, which reads its marks from user.*
// attributes (userxattr).
Status makeOpaque(int dir, const std::string& relative) {
  auto fd = openBeneath(dir, relative, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  if (::fsetxattr(fd->get(), "user.overlay.opaque", "y", 1, 0) != 0)
    return fail(foundation::errnoMessage("mark " + relative + " opaque"));
  return {};
}

// macOS's /bin and nothing else: each of its programs that the host has in /usr/bin, linked
// there, but launchctl, which the image puts into bin/.
Status makeBin(int dir, const Access& access) {
  if (auto made = makeDirectory(dir, inRoot("bin"), 0755, treeOwner(access, rootOwner)); !made) return made;
  for (std::string_view name : macosBinPrograms()) {
    const std::string target = "/usr/bin/" + std::string(name);
    if (name == "launchctl" || !exists(target)) continue;
    if (auto made = makeLink(dir, inRoot("bin/" + std::string(name)), target, treeOwner(access, rootOwner)); !made)
      return made;
  }
  return {};
}

Status makeRootLinks(int dir, const Access& access) {
  for (const auto& [path, target] : rootLinks) {
    if (auto made = makeLink(dir, inRoot(path), target, treeOwner(access, rootOwner)); !made) return made;
  }
  for (const char* name : hostSystemDirectories) {
    const std::string host = std::string("/") + name;
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlink(host.c_str(), target, sizeof target - 1);
      if (n < 0) return fail(foundation::errnoMessage("readlink " + host));
      target[n] = '\0';
      if (auto made = makeLink(dir, inRoot(name), target, treeOwner(access, rootOwner)); !made) return made;
    } else if (S_ISDIR(st.st_mode)) {
      // Not merged into /usr on this host: start binds the host's directory here, read-only.
      if (auto made = makeDirectory(dir, inRoot(name), 0755, treeOwner(access, rootOwner)); !made) return made;
    }
  }
  return {};
}

// Where the hosted service finds its owner's password hash (its state directory).
constexpr const char* ownerPasswordHashPath = "private/var/db/macsim-hosted/owner-password-hash";

Status writeEtc(int dir, const std::optional<std::string>& consoleHash, const std::string& address,
                const Access& access) {
  const Owner root = treeOwner(access, rootOwner);
  struct File {
    const char* name;
    std::string content;
    mode_t mode;
  };
  const File files[] = {
      {"passwd", passwdText(sandboxUsers()), 0644},
      {"group", groupText(sandboxGroups()), 0644},
      {"shadow", shadowText(sandboxUsers(), consoleHash), 0600},
      {"nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\nhosts: files dns\n", 0644},
      {"hosts", hostsText(address), 0644},
      {"shells", "/bin/sh\n/bin/bash\n/usr/bin/bash\n", 0644},
  };
  for (const File& file : files) {
    if (auto written = writeFile(dir, inRoot("private/etc/") + file.name, file.content, file.mode, root);
        !written)
      return written;
  }
  for (const char* entry : hostEtcEntries) {
    const std::string host = std::string("/etc/") + entry;
    if (!exists(host)) continue;
    const std::string name = entry;
    if (const std::size_t slash = name.find('/'); slash != std::string::npos) {
      if (auto made = makeDirectory(dir, inRoot("private/etc/" + name.substr(0, slash)), 0755, root);
          !made)
        return made;
    }
    if (auto copied = copyTree(host, dir, inRoot("private/etc/" + name), {root, false}); !copied)
      return copied;
  }
  return {};
}

// The image's usr/ goes into the /usr overlay's upper layer, the rest into the root; names the
// root keeps as links into /private (etc, var, tmp) land behind them.
Status layImage(int dir, const std::string& image, const Access& access) {
  std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(image.c_str()), ::closedir);
  if (!entries) return fail(foundation::errnoMessage("open image " + image));
  while (const dirent* entry = ::readdir(entries.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string destination;
    if (name == "usr") destination = upperName;
    else if (name == "etc" || name == "var" || name == "tmp") destination = inRoot("private/" + name);
    else destination = inRoot(name);
    if (auto copied = copyTree(image + "/" + name, dir, destination, {treeOwner(access, rootOwner), true});
        !copied)
      return copied;
  }
  return {};
}

struct BuildInput {
  const CreateCommand& command;
  const std::optional<std::string>& consoleHash;
  const std::optional<std::string>& ownerHash;
  const OsVersion& osVersion;
  const std::string& address;
  const Access& access;
};

Status buildSandbox(int dir, const BuildInput& in) {
  const auto owner = [&](Owner inside) { return treeOwner(in.access, inside); };
  // The marker first, so that destroy accepts whatever a create cut short leaves. It and the
  // address are the caller's; the directory is the sandbox's root's alone.
  if (auto written = writeFile(dir, markerName, markerText, 0644, std::nullopt); !written) return written;
  if (auto written = writeFile(dir, addressName, in.address + "\n", 0644, std::nullopt); !written)
    return written;
  const Owner root = owner(rootOwner);
  if (::fchown(dir, root.uid, root.gid) != 0 || ::fchmod(dir, 0700) != 0)
    return fail(foundation::errnoMessage("give the sandbox's directory to its root"));
  for (const char* path : {rootName, upperName, workName}) {
    if (auto made = makeDirectory(dir, path, 0755, root); !made) return made;
  }
  for (const DirectorySpec& spec : rootDirectories) {
    if (auto made = makeDirectory(dir, inRoot(spec.path), spec.mode, owner(spec.owner)); !made) return made;
  }
  if (auto made = makeRootLinks(dir, in.access); !made) return made;
  if (auto made = makeBin(dir, in.access); !made) return made;
  // The privacy database stands in as a probe: readable only by its owner.
  if (auto written = writeFile(dir, inRoot("Library/Application Support/com.apple.TCC/TCC.db"),
                               "macsim privacy database\n", 0600, owner(tccOwner));
      !written)
    return written;
  for (const char* path : {"local", "local/bin", "libexec", "libexec/macsim"}) {
    if (auto made = makeDirectory(dir, std::string(upperName) + "/" + path, 0755, root); !made)
      return made;
  }
  // An opaque /usr/local hides the host's: the Mac's starts empty but for what is installed.
  if (auto marked = makeOpaque(dir, std::string(upperName) + "/local"); !marked) return marked;
  if (auto written = writeEtc(dir, in.consoleHash, in.address, in.access); !written) return written;
  if (auto laid = layImage(dir, in.command.image, in.access); !laid) return laid;
  for (const DirectorySpec& spec : guardedDirectories) {
    if (auto made = makeDirectory(dir, inRoot(spec.path), spec.mode, owner(spec.owner)); !made) return made;
  }
  if (auto made = makeDirectory(dir, inRoot(execRecordDirectory), 01733, owner(rootOwner)); !made) return made;
  // Only with the library in the image: the dynamic linker complains of a missing one at every run.
  if (exists(in.command.image + "/usr/" + execRecordPreload)) {
    if (auto written = writeFile(dir, inRoot("private/etc/ld.so.preload"), std::string("/usr/") + execRecordPreload + "\n",
                                 0644, owner(rootOwner));
        !written)
      return written;
  }
  if (in.ownerHash) {
    if (auto written = writeFile(dir, inRoot(ownerPasswordHashPath), *in.ownerHash + "\n", 0600, owner(hostedOwner));
        !written)
      return written;
  }
  if (auto written = writeFile(dir, inRoot(systemVersionPath), systemVersionPlist(in.osVersion), 0644, root);
      !written)
    return written;
  for (const std::string& app : in.command.apps) {
    std::string name = app;
    while (name.size() > 1 && name.ends_with("/")) name.pop_back();
    name = name.substr(name.find_last_of('/') + 1);
    if (auto copied = copyTree(app, dir, inRoot("Applications/" + name), {owner(consoleOwner), false}); !copied)
      return copied;
  }
  return {};
}

// The password on the first line of `file` (without its line end), made into a hash by `hash`;
// the password itself is kept only as long as hashing it takes. The failure is the message.
Result<std::string> hashPasswordFile(const std::string& file,
                                     const std::function<std::optional<std::string>(std::string_view)>& hash) {
  auto text = foundation::readFileFollowing(file, 4096);
  if (!text) return fail("cannot read the password file " + file);
  std::string_view password(*text);
  password = password.substr(0, password.find('\n'));
  if (password.ends_with('\r')) password.remove_suffix(1);
  std::optional<std::string> hashed;
  if (!password.empty()) hashed = hash(password);
  ::explicit_bzero(text->data(), text->size());
  if (password.empty()) return fail("the first line of " + file + " is empty");
  if (!hashed) return fail("cannot hash the password of " + file);
  return *hashed;
}

unsigned randomStart() {
  unsigned value = 0;
  if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
    value = static_cast<unsigned>(::getpid());
  return value % addressCount;
}

}  // namespace

int createSandbox(const CreateCommand& command) {
  const auto access = availableAccess();
  if (!access) return failWith(access.error());
  const auto osVersion = parseOsVersion(command.osVersion);
  if (!osVersion) return failWith("not a macOS version: " + command.osVersion);
  const auto image = canonical(command.image);
  if (!image || !isDirectory(*image)) return failWith("no image directory at " + command.image);
  for (const std::string& app : command.apps) {
    if (!isDirectory(app)) return failWith("no application bundle at " + app);
    std::string name = app;
    while (name.size() > 1 && name.ends_with("/")) name.pop_back();
    name = name.substr(name.find_last_of('/') + 1);
    if (name.empty() || name == "." || name == ".." || name == "/")
      return failWith("no application bundle name in " + app);
  }
  std::optional<std::string> consoleHash;
  if (command.passwordFile) {
    auto hashed = hashPasswordFile(*command.passwordFile, [](std::string_view p) { return hashPassword(p); });
    if (!hashed) return failWith(hashed.error());
    consoleHash = std::move(*hashed);
  }
  std::optional<std::string> ownerHash;
  if (command.ownerPasswordFile) {
    auto hashed = hashPasswordFile(*command.ownerPasswordFile, [](std::string_view p) { return hashOwnerPassword(p); });
    if (!hashed) return failWith(hashed.error());
    ownerHash = std::move(*hashed);
  }
  bool made = false;
  if (::mkdir(command.dir.c_str(), 0700) == 0) {
    made = true;
  } else if (errno != EEXIST) {
    return failWith(foundation::errnoMessage("cannot create " + command.dir));
  } else {
    if (!isDirectory(command.dir)) return failWith(command.dir + " exists and is no directory");
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(command.dir.c_str()), ::closedir);
    if (!dir) return failWith(foundation::errnoMessage("cannot read " + command.dir));
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") return failWith(command.dir + " is not empty");
    }
  }
  const auto path = canonical(command.dir);
  auto dirFd = path ? openDirectory(*path) : Result<foundation::UniqueFd>(fail(foundation::errnoMessage("resolve " + command.dir)));
  auto undoMkdir = [&] {
    if (made && path) ::rmdir(path->c_str());
  };
  if (!dirFd) {
    undoMkdir();
    return failWith("cannot create the sandbox: " + dirFd.error());
  }
  auto registry = addressRegistry();
  if (!registry) {
    undoMkdir();
    return failWith("cannot create the sandbox: " + registry.error());
  }
  const auto address = registry->claim(*path, randomStart(), sandboxHasAddress);
  if (!address) {
    undoMkdir();
    return failWith("cannot create the sandbox: " + address.error());
  }
  const int dir = dirFd->get();
  struct stat given {};
  ::fstat(dir, &given);
  const BuildInput input{command, consoleHash, ownerHash, *osVersion, *address, *access};
  auto build = [&]() -> int {
    const Status built = buildSandbox(dir, input);
    if (built) return 0;
    report("cannot create the sandbox: " + built.error());
    removeContents(dir, "");
    return 1;
  };
  // Root writes the sandbox's owners as the host ids they map to; another user writes them
  // inside the namespace, where chown maps them.
  const int status = access->privileged ? build() : inUserNamespace(access->mapping, build);
  if (status != 0) {
    registry->release(*address, *path);
    // A child that never got to build leaves only what this made.
    if (made) {
      removeContents(dir, "");
      undoMkdir();
    } else {
      // The directory it was given goes back to its owner and mode.
      [[maybe_unused]] const int owned = ::fchown(dir, given.st_uid, given.st_gid);
      ::fchmod(dir, given.st_mode & 07777);
    }
  }
  return status;
}

}  // namespace macsim
