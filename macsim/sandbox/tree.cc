#include "macsim/sandbox/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "foundation/errors.h"
#include "foundation/file_io.h"
#include "foundation/text.h"

namespace macsim {

namespace {

using foundation::fail;
using foundation::UniqueFd;

Status failErrno(const std::string& what, const std::string& path) {
  return fail(foundation::errnoMessage(what + " " + path));
}

// A path below a base split into the directory that holds it and its last name.
struct Leaf {
  std::string parent;  // "" for the base itself
  std::string name;
};

Result<Leaf> splitLeaf(std::string_view relative) {
  while (relative.ends_with('/')) relative.remove_suffix(1);
  const std::size_t slash = relative.rfind('/');
  Leaf leaf{slash == std::string_view::npos ? "" : std::string(relative.substr(0, slash)),
            std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1))};
  if (leaf.name.empty() || leaf.name == "." || leaf.name == "..")
    return fail("not a name below the directory: " + std::string(relative));
  return leaf;
}

// The directory holding `relative`, opened beneath `base`.
struct Parent {
  UniqueFd fd;
  std::string name;
};

Result<Parent> openParent(int base, std::string_view relative) {
  auto leaf = splitLeaf(relative);
  if (!leaf) return fail(leaf.error());
  auto fd = openBeneath(base, leaf->parent, O_PATH | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  return Parent{std::move(*fd), std::move(leaf->name)};
}

Status applyOwnerAndMode(int fd, const std::string& shown, mode_t mode,
                         std::optional<Owner> owner) {
  // Owner first: chown clears set-id bits, the mode then puts them back.
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) return failErrno("chown", shown);
  if (::fchmod(fd, mode) != 0) return failErrno("chmod", shown);
  return {};
}

// One entry of a copy: where it comes from (an open directory and a name in it) and where it
// goes (the same), with the paths shown in messages.
struct Place {
  int dir;
  std::string name;
  std::string shown;
};

Status copyEntry(const Place& from, const Place& to, const CopyOptions& options);

// Clears the way for a file or link at `to` in a merge: an existing file or link goes, a
// directory is an error.
Status clearForFile(const Place& to, const CopyOptions& options) {
  if (!options.merge) return {};
  struct stat existing {};
  if (::fstatat(to.dir, to.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISDIR(existing.st_mode)) return fail("a directory stands where a file goes: " + to.shown);
  if (::unlinkat(to.dir, to.name.c_str(), 0) != 0) return failErrno("unlink", to.shown);
  return {};
}

Status copyFile(const Place& from, const Place& to, const struct stat& sourceStat,
                const CopyOptions& options) {
  UniqueFd in{::openat(from.dir, from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (!in.valid()) return failErrno("open", from.shown);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("changed while copying: " + from.shown);
  if (auto cleared = clearForFile(to, options); !cleared) return cleared;
  UniqueFd out{::openat(to.dir, to.name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (!out.valid()) return failErrno("create", to.shown);
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("read", from.shown);
    }
    if (n == 0) break;
    if (!foundation::writeAll(out.get(), std::string_view(buffer, static_cast<std::size_t>(n))))
      return failErrno("write", to.shown);
  }
  if (auto applied = applyOwnerAndMode(out.get(), to.shown, sourceStat.st_mode & 07777, options.owner);
      !applied)
    return applied;
  const struct timespec times[2] = {sourceStat.st_atim, sourceStat.st_mtim};
  ::futimens(out.get(), times);
  return {};
}

Status copyLink(const Place& from, const Place& to, const struct stat& sourceStat,
                const CopyOptions& options) {
  std::string target(static_cast<std::size_t>(sourceStat.st_size) + 1, '\0');
  const ssize_t n = ::readlinkat(from.dir, from.name.c_str(), target.data(), target.size());
  if (n < 0) return failErrno("readlink", from.shown);
  if (static_cast<std::size_t>(n) >= target.size()) return fail("changed while copying: " + from.shown);
  target.resize(static_cast<std::size_t>(n));
  if (auto cleared = clearForFile(to, options); !cleared) return cleared;
  if (::symlinkat(target.c_str(), to.dir, to.name.c_str()) != 0) return failErrno("symlink", to.shown);
  if (options.owner && ::fchownat(to.dir, to.name.c_str(), options.owner->uid, options.owner->gid,
                                  AT_SYMLINK_NOFOLLOW) != 0)
    return failErrno("chown", to.shown);
  const struct timespec times[2] = {sourceStat.st_atim, sourceStat.st_mtim};
  ::utimensat(to.dir, to.name.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return {};
}

Status copyDirectory(const Place& from, const Place& to, const struct stat& sourceStat,
                     const CopyOptions& options) {
  struct stat existing {};
  const bool exists = ::fstatat(to.dir, to.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && !options.merge) return fail("already exists: " + to.shown);
  if (exists && !S_ISDIR(existing.st_mode))
    return fail("no directory (or a link) stands where a directory goes: " + to.shown);
  if (!exists && ::mkdirat(to.dir, to.name.c_str(), 0700) != 0) return failErrno("mkdir", to.shown);
  UniqueFd out{::openat(to.dir, to.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!out.valid()) return failErrno("open", to.shown);
  const int inFd = ::openat(from.dir, from.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (inFd < 0) return failErrno("open", from.shown);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(inFd), ::closedir);
  if (!dir) {
    ::close(inFd);
    return failErrno("open", from.shown);
  }
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return failErrno("read", from.shown);
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const Place childFrom{::dirfd(dir.get()), name, from.shown + "/" + name};
    const Place childTo{out.get(), name, to.shown + "/" + name};
    if (auto copied = copyEntry(childFrom, childTo, options); !copied) return copied;
  }
  if (!exists) {
    if (auto applied = applyOwnerAndMode(out.get(), to.shown, sourceStat.st_mode & 07777, options.owner);
        !applied)
      return applied;
    const struct timespec times[2] = {sourceStat.st_atim, sourceStat.st_mtim};
    ::futimens(out.get(), times);
  }
  return {};
}

Status copyEntry(const Place& from, const Place& to, const CopyOptions& options) {
  struct stat st {};
  if (::fstatat(from.dir, from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return failErrno("stat", from.shown);
  if (S_ISDIR(st.st_mode)) return copyDirectory(from, to, st, options);
  if (S_ISREG(st.st_mode)) return copyFile(from, to, st, options);
  if (S_ISLNK(st.st_mode)) return copyLink(from, to, st, options);
  return {};
}

// Opens the directory `name` in `parent` for removing what it holds; one without permissions
// for its owner (the overlay's work directory is made with mode 0) is opened up first through a
// descriptor of its own, so the mode change cannot land on anything a link points at.
Result<UniqueFd> openForRemoval(int parent, const std::string& name, const struct stat& seen,
                                const std::string& shown) {
  UniqueFd fd{::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!fd.valid() && errno == EACCES) {
    UniqueFd path{::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st {};
    if (!path.valid() || ::fstat(path.get(), &st) != 0) return fail(foundation::errnoMessage("open " + shown));
    if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)
      return fail("changed while removing: " + shown);
    const std::string via = "/proc/self/fd/" + std::to_string(path.get());
    if (::chmod(via.c_str(), 0700) != 0) return fail(foundation::errnoMessage("chmod " + shown));
    fd.reset(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd.valid()) return fail(foundation::errnoMessage("open " + shown));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
    return fail("changed while removing: " + shown);
  return fd;
}

using Listing = std::unique_ptr<DIR, int (*)(DIR*)>;

// A listing of the open directory `fd` from its start, through a descriptor of its own: `fd`
// stays open and usable.
Result<Listing> listingOf(int fd, const std::string& shown) {
  const int copy = ::dup(fd);
  Listing dir(copy < 0 ? nullptr : ::fdopendir(copy), ::closedir);
  if (!dir) {
    if (copy >= 0) ::close(copy);
    return fail(foundation::errnoMessage("read " + shown));
  }
  ::rewinddir(dir.get());
  return dir;
}

// Fails when a directory below the open directory `fd` lies on a device other than `device`.
Status checkOneDevice(int fd, const std::string& shown, dev_t device) {
  auto dir = listingOf(fd, shown);
  if (!dir) return fail(dir.error());
  while (const dirent* entry = ::readdir(dir->get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string child = shown + "/" + name;
    if (st.st_dev != device) return fail("a file system is mounted at " + child);
    UniqueFd childFd{::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    // What cannot be opened yet is judged again, opened up, during the removal itself.
    if (!childFd.valid()) continue;
    if (auto checked = checkOneDevice(childFd.get(), child, device); !checked) return checked;
  }
  return {};
}

// Removes the entries of the open directory `fd` (on device `device`).
Status removeEntries(int fd, const std::string& shown, dev_t device) {
  auto dir = listingOf(fd, shown);
  if (!dir) return fail(dir.error());
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir->get());
    if (entry == nullptr) {
      if (errno != 0) return failErrno("read", shown);
      return {};
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = shown + "/" + name;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failErrno("stat", child);
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != device) return fail("a file system is mounted at " + child);
      auto childFd = openForRemoval(fd, name, st, child);
      if (!childFd) return fail(childFd.error());
      if (auto removed = removeEntries(childFd->get(), child, device); !removed) return removed;
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) return failErrno("rmdir", child);
    } else if (::unlinkat(fd, name.c_str(), 0) != 0) {
      return failErrno("unlink", child);
    }
  }
}

// Removes what directory `name` in `parent` holds, and the directory itself when `self`.
Status removeDirectory(int parent, const std::string& name, const struct stat& st,
                       const std::string& shown, bool self) {
  auto fd = openForRemoval(parent, name, st, shown);
  if (!fd) return fail(fd.error());
  if (auto checked = checkOneDevice(fd->get(), shown, st.st_dev); !checked) return checked;
  if (auto removed = removeEntries(fd->get(), shown, st.st_dev); !removed) return removed;
  if (self && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return failErrno("rmdir", shown);
  return {};
}

// Undoes the octal escapes (\040 for a space, …) of a mountinfo field.
std::string unescapeMountField(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

Result<UniqueFd> openBeneath(int base, std::string_view relative, int flags, mode_t mode) {
  const std::string path = relative.empty() ? std::string(".") : std::string(relative);
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  while (true) {
    const long fd = ::syscall(SYS_openat2, base, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd{static_cast<int>(fd)};
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == ENOSYS) return fail("opening " + path + " needs openat2 (Linux 5.6 or later)");
    if (errno == ELOOP) return fail("a link stands in the way of " + path);
    if (errno == EXDEV) return fail("not below the directory: " + path);
    return fail(foundation::errnoMessage("open " + path));
  }
}

Result<UniqueFd> openDirectory(const std::string& path) {
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!fd.valid()) return fail(foundation::errnoMessage("open " + path));
  return fd;
}

Status makeDirectory(int base, std::string_view relative, mode_t mode, std::optional<Owner> owner) {
  auto parent = openParent(base, relative);
  if (!parent) return fail(parent.error());
  const std::string shown(relative);
  if (::mkdirat(parent->fd.get(), parent->name.c_str(), 0700) != 0 && errno != EEXIST)
    return failErrno("mkdir", shown);
  UniqueFd fd{::openat(parent->fd.get(), parent->name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!fd.valid()) return failErrno("open", shown);
  return applyOwnerAndMode(fd.get(), shown, mode, owner);
}

Status writeFile(int base, std::string_view relative, std::string_view bytes, mode_t mode,
                 std::optional<Owner> owner) {
  auto parent = openParent(base, relative);
  if (!parent) return fail(parent.error());
  const std::string shown(relative);
  struct stat existing {};
  if (::fstatat(parent->fd.get(), parent->name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(existing.st_mode)) return fail("not a regular file: " + shown);
    if (::unlinkat(parent->fd.get(), parent->name.c_str(), 0) != 0) return failErrno("unlink", shown);
  }
  UniqueFd fd{::openat(parent->fd.get(), parent->name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (!fd.valid()) return failErrno("create", shown);
  if (!foundation::writeAll(fd.get(), bytes)) return failErrno("write", shown);
  return applyOwnerAndMode(fd.get(), shown, mode, owner);
}

Status makeLink(int base, std::string_view relative, const std::string& target, std::optional<Owner> owner) {
  auto parent = openParent(base, relative);
  if (!parent) return fail(parent.error());
  if (::symlinkat(target.c_str(), parent->fd.get(), parent->name.c_str()) != 0)
    return failErrno("symlink", std::string(relative));
  if (owner && ::fchownat(parent->fd.get(), parent->name.c_str(), owner->uid, owner->gid, AT_SYMLINK_NOFOLLOW) != 0)
    return failErrno("chown", std::string(relative));
  return {};
}

Status copyTree(const std::string& source, int base, std::string_view destination,
                const CopyOptions& options) {
  auto parent = openParent(base, destination);
  if (!parent) return fail(parent.error());
  const std::string shown(destination);
  if (!options.merge) {
    struct stat st {};
    if (::fstatat(parent->fd.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return fail("already exists: " + shown);
  }
  return copyEntry({AT_FDCWD, source, source}, {parent->fd.get(), parent->name, shown}, options);
}

Status removeTree(int base, std::string_view relative) {
  auto parent = openParent(base, relative);
  if (!parent) return fail(parent.error());
  const std::string shown(relative);
  struct stat st {};
  if (::fstatat(parent->fd.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return failErrno("stat", shown);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent->fd.get(), parent->name.c_str(), 0) != 0) return failErrno("unlink", shown);
    return {};
  }
  return removeDirectory(parent->fd.get(), parent->name, st, shown, true);
}

Status removeContents(int base, std::string_view relative) {
  auto dir = openBeneath(base, relative, O_RDONLY | O_DIRECTORY);
  if (!dir) return fail(dir.error());
  const std::string shown = relative.empty() ? "." : std::string(relative);
  struct stat st {};
  if (::fstat(dir->get(), &st) != 0) return failErrno("stat", shown);
  if (auto checked = checkOneDevice(dir->get(), shown, st.st_dev); !checked) return checked;
  return removeEntries(dir->get(), shown, st.st_dev);
}

std::vector<std::string> mountPointsUnder(std::string_view text, const std::string& dir) {
  std::vector<std::string> found;
  for (std::string_view line : foundation::splitNonEmpty(text, '\n')) {
    const auto fields = foundation::splitWhitespace(line);
    if (fields.size() < 5) continue;
    const std::string point = unescapeMountField(fields[4]);
    if (point == dir || (point.size() > dir.size() && point.starts_with(dir) &&
                         (dir.ends_with("/") || point[dir.size()] == '/')))
      found.push_back(point);
  }
  return found;
}

}  // namespace macsim
