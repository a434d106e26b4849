// Descriptor-relative file system helpers for the tools that walk trees as root.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace macsim {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The names in the open directory `dirFd` without "." and "..", sorted; false with errno set
// when it cannot be read. `dirFd` itself stays usable.
bool listDirectory(int dirFd, std::vector<std::string>& names);

// The target of the symbolic link `name` in `dirFd`; absent with errno set on failure.
std::optional<std::string> readLinkAt(int dirFd, const std::string& name);

// Copies everything readable from `from` to `to`; false with errno set on failure.
bool copyContent(int from, int to);

}  // namespace macsim
