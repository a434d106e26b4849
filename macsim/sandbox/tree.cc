#include "macsim/sandbox/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/unique_fd.h"

namespace macsim {

namespace {

std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + foundation::errnoMessage(path);
}


Failure applyOwnerAndMode(int fd, const std::string& path, mode_t mode,
                          std::optional<Owner> owner) {
  // Owner first: chown clears set-id bits, the mode then puts them back.
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) return errnoText("chown", path);
  if (::fchmod(fd, mode) != 0) return errnoText("chmod", path);
  return std::nullopt;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Failure copyFile(const std::string& source, const std::string& destination,
                 const struct stat& sourceStat, const CopyOptions& options) {
  foundation::UniqueFd in{::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (in.get() < 0) return errnoText("open", source);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "changed while copying: " + source;
  if (options.merge) {
    struct stat existing {};
    if (::lstat(destination.c_str(), &existing) == 0) {
      if (S_ISDIR(existing.st_mode)) return "a directory stands where a file goes: " + destination;
      if (::unlink(destination.c_str()) != 0) return errnoText("unlink", destination);
    }
  }
  foundation::UniqueFd out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.get() < 0) return errnoText("create", destination);
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoText("read", source);
    }
    if (n == 0) break;
    if (!writeAll(out.get(), buffer, static_cast<std::size_t>(n)))
      return errnoText("write", destination);
  }
  if (auto failure = applyOwnerAndMode(out.get(), destination, sourceStat.st_mode & 07777,
                                       options.owner))
    return failure;
  const struct timespec times[2] = {sourceStat.st_atim, sourceStat.st_mtim};
  ::futimens(out.get(), times);
  return std::nullopt;
}

Failure copyLink(const std::string& source, const std::string& destination,
                 const struct stat& sourceStat, const CopyOptions& options) {
  std::string target(static_cast<std::size_t>(sourceStat.st_size) + 1, '\0');
  const ssize_t n = ::readlink(source.c_str(), target.data(), target.size());
  if (n < 0) return errnoText("readlink", source);
  if (static_cast<std::size_t>(n) >= target.size()) return "changed while copying: " + source;
  target.resize(static_cast<std::size_t>(n));
  if (options.merge) {
    struct stat existing {};
    if (::lstat(destination.c_str(), &existing) == 0) {
      if (S_ISDIR(existing.st_mode)) return "a directory stands where a link goes: " + destination;
      if (::unlink(destination.c_str()) != 0) return errnoText("unlink", destination);
    }
  }
  if (::symlink(target.c_str(), destination.c_str()) != 0) return errnoText("symlink", destination);
  if (options.owner && ::lchown(destination.c_str(), options.owner->uid, options.owner->gid) != 0)
    return errnoText("chown", destination);
  const struct timespec times[2] = {sourceStat.st_atim, sourceStat.st_mtim};
  ::utimensat(AT_FDCWD, destination.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return std::nullopt;
}

Failure copyEntry(const std::string& source, const std::string& destination,
                  const CopyOptions& options);

Failure copyDirectory(const std::string& source, const std::string& destination,
                      const struct stat& sourceStat, const CopyOptions& options) {
  struct stat existing {};
  const bool exists = ::lstat(destination.c_str(), &existing) == 0;
  if (exists && !options.merge) return "already exists: " + destination;
  if (exists && !S_ISDIR(existing.st_mode))
    return "no directory (or a link) stands where a directory goes: " + destination;
  if (!exists) {
    if (::mkdir(destination.c_str(), 0700) != 0) return errnoText("mkdir", destination);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(
      [&]() -> DIR* {
        const int fd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return nullptr;
        DIR* d = ::fdopendir(fd);
        if (d == nullptr) ::close(fd);
        return d;
      }(),
      ::closedir);
  if (!dir) return errnoText("open", source);
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return errnoText("read", source);
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (auto failure = copyEntry(source + "/" + name, destination + "/" + name, options))
      return failure;
  }
  if (!exists) {
    foundation::UniqueFd fd{::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (fd.get() < 0) return errnoText("open", destination);
    if (auto failure =
            applyOwnerAndMode(fd.get(), destination, sourceStat.st_mode & 07777, options.owner))
      return failure;
    const struct timespec times[2] = {sourceStat.st_atim, sourceStat.st_mtim};
    ::futimens(fd.get(), times);
  }
  return std::nullopt;
}

Failure copyEntry(const std::string& source, const std::string& destination,
                  const CopyOptions& options) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return errnoText("stat", source);
  if (S_ISDIR(st.st_mode)) return copyDirectory(source, destination, st, options);
  if (S_ISREG(st.st_mode)) return copyFile(source, destination, st, options);
  if (S_ISLNK(st.st_mode)) return copyLink(source, destination, st, options);
  return std::nullopt;
}

// Removes the entries of the open directory `fd` (on device `device`), then closes it.
Failure removeBelow(int fd, const std::string& path, dev_t device) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    ::close(fd);
    return errnoText("open", path);
  }
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return errnoText("read", path);
      return std::nullopt;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path + "/" + name;
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errnoText("stat", child);
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != device) return "a file system is mounted at " + child;
      int childFd = ::openat(::dirfd(dir.get()), name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (childFd < 0 && errno == EACCES) {
        // The overlay's work directory is created with mode 0; open it up to empty it.
        ::fchmodat(::dirfd(dir.get()), name.c_str(), 0700, 0);
        childFd = ::openat(::dirfd(dir.get()), name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (childFd < 0) return errnoText("open", child);
      struct stat opened {};
      if (::fstat(childFd, &opened) != 0 || opened.st_dev != st.st_dev ||
          opened.st_ino != st.st_ino) {
        ::close(childFd);
        return "changed while removing: " + child;
      }
      if (auto failure = removeBelow(childFd, child, device)) return failure;
      if (::unlinkat(::dirfd(dir.get()), name.c_str(), AT_REMOVEDIR) != 0)
        return errnoText("rmdir", child);
    } else if (::unlinkat(::dirfd(dir.get()), name.c_str(), 0) != 0) {
      return errnoText("unlink", child);
    }
  }
}

// Fails when a directory below the open directory `fd` lies on another device.
Failure checkOneDevice(const std::string& path, dev_t device) {
  foundation::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (fd.get() < 0) {
    if (errno == EACCES) return std::nullopt;
    return errnoText("open", path);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(::dup(fd.get())), ::closedir);
  if (!dir) return errnoText("open", path);
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) continue;
    if (st.st_dev != device) return "a file system is mounted at " + path + "/" + name;
    if (auto failure = checkOneDevice(path + "/" + name, device)) return failure;
  }
  return std::nullopt;
}

Failure removeInside(const std::string& path, bool removeSelf) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errnoText("stat", path);
  if (!S_ISDIR(st.st_mode)) {
    if (!removeSelf) return "not a directory: " + path;
    if (::unlink(path.c_str()) != 0) return errnoText("unlink", path);
    return std::nullopt;
  }
  if (auto failure = checkOneDevice(path, st.st_dev)) return failure;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errnoText("open", path);
  if (auto failure = removeBelow(fd, path, st.st_dev)) return failure;
  if (removeSelf && ::rmdir(path.c_str()) != 0) return errnoText("rmdir", path);
  return std::nullopt;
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

Failure makeDirectory(const std::string& path, mode_t mode, std::optional<Owner> owner) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errnoText("mkdir", path);
  foundation::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (fd.get() < 0) return errnoText("open", path);
  return applyOwnerAndMode(fd.get(), path, mode, owner);
}

Failure writeFile(const std::string& path, const std::string& bytes, mode_t mode,
                  std::optional<Owner> owner) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISREG(existing.st_mode)) return "not a regular file: " + path;
    if (::unlink(path.c_str()) != 0) return errnoText("unlink", path);
  }
  foundation::UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (fd.get() < 0) return errnoText("create", path);
  if (!writeAll(fd.get(), bytes.data(), bytes.size())) return errnoText("write", path);
  return applyOwnerAndMode(fd.get(), path, mode, owner);
}

Failure copyTree(const std::string& source, const std::string& destination,
                 const CopyOptions& options) {
  if (!options.merge) {
    struct stat st {};
    if (::lstat(destination.c_str(), &st) == 0) return "already exists: " + destination;
  }
  return copyEntry(source, destination, options);
}

Failure removeTree(const std::string& path) { return removeInside(path, true); }

Failure removeContents(const std::string& path) { return removeInside(path, false); }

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
