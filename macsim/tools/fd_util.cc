#include "macsim/tools/fd_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/file_io.h"

namespace macsim {

bool listDirectory(int dirFd, std::vector<std::string>& names) {
  names.clear();
  const int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int saved = errno;
    ::close(copy);
    errno = saved;
    return false;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
    errno = 0;
  }
  const int saved = errno;
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  errno = saved;
  return saved == 0;
}

std::optional<std::string> readLinkAt(int dirFd, const std::string& name) {
  std::string buffer(256, '\0');
  while (true) {
    const ssize_t n = ::readlinkat(dirFd, name.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool copyContent(int from, int to) {
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!foundation::writeAll(to, std::string_view(buffer, static_cast<std::size_t>(n)))) return false;
  }
}

bool copyPrefix(int from, int to, std::uint64_t size) {
  char buffer[65536];
  std::uint64_t offset = 0;
  while (offset < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, size - offset));
    const ssize_t n = ::pread(from, buffer, want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    if (!foundation::writeAll(to, std::string_view(buffer, static_cast<std::size_t>(n)))) return false;
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace macsim
