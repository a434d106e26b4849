#include "foundation/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/unique_fd.h"

namespace foundation {

namespace {

// Reads at most `limit` + 1 bytes so a file that grew past its limit is noticed.
std::optional<std::string> readUpTo(int fd, std::size_t limit) {
  std::string content;
  char buffer[16384];
  while (content.size() <= limit) {
    const std::size_t want = std::min(sizeof buffer, limit + 1 - content.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> readTrustedFile(const std::string& path, const TrustRules& rules) {
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<unsigned long long>(st.st_size) > rules.maxSize) return std::nullopt;
  if (rules.owner && st.st_uid != *rules.owner) return std::nullopt;
  if (rules.noGroupOtherWrite && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
  return readUpTo(fd.get(), rules.maxSize);
}

std::optional<std::string> readFileFollowing(const std::string& path, std::size_t maxSize) {
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (fd.get() < 0) return std::nullopt;
  return readUpTo(fd.get(), maxSize);
}

std::string temporaryPathFor(const std::string& path) {
  return path + "." + std::to_string(::getpid()) + ".tmp";
}

bool writeAtomically(const std::string& bytes, const std::string& path, mode_t mode,
                     std::optional<Ownership> owner) {
  const std::string temporary = temporaryPathFor(path);
  const auto create = [&] {
    return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  };
  // A leftover of an earlier process with our pid is removed only when it is there.
  int created = create();
  if (created < 0 && errno == EEXIST && ::unlink(temporary.c_str()) == 0) created = create();
  UniqueFd fd{created};
  if (fd.get() < 0) return false;
  if (!writeAll(fd.get(), bytes)) {
    ::unlink(temporary.c_str());
    return false;
  }
  (void)::fchmod(fd.get(), mode);
  if (owner) (void)::fchown(fd.get(), owner->uid, owner->gid);
  if (::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
  return true;
}

bool ensureDirectory(const std::string& path, mode_t mode, std::optional<Ownership> owner) {
  // Parents it makes are 0755 whatever the umask, so that what is below stays reachable.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    if (::mkdir(parent.c_str(), 0700) == 0) ::chmod(parent.c_str(), 0755);
  }
  ::mkdir(path.c_str(), mode);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  if (owner) (void)!::fchown(fd.get(), owner->uid, owner->gid);
  const bool modeSet = ::fchmod(fd.get(), mode) == 0;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const uid_t expected = owner ? owner->uid : ::geteuid();
  return modeSet && st.st_uid == expected && (st.st_mode & 07777) == mode;
}

}  // namespace foundation
