#include "macsim/sandbox/address.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "foundation/errors.h"
#include "foundation/file_io.h"
#include "foundation/text.h"
#include "foundation/unique_fd.h"

namespace macsim {

namespace {

using foundation::fail;
using foundation::UniqueFd;

std::optional<unsigned> octet(std::string_view text) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 255) return std::nullopt;
  return value;
}

// The sandbox directory a claim names; absent when it is no claim of this user's.
std::optional<std::string> claimant(int registry, const std::string& name) {
  UniqueFd fd{::openat(registry, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid() || st.st_size > 4096)
    return std::nullopt;
  char buffer[4097];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  const std::string_view text = foundation::trimWhitespace(std::string_view(buffer, static_cast<std::size_t>(n)));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::string addressAt(unsigned index) {
  index %= addressCount;
  return "127.77." + std::to_string(index / 254) + "." + std::to_string(index % 254 + 1);
}

std::optional<unsigned> addressIndex(std::string_view text) {
  if (!text.starts_with("127.77.")) return std::nullopt;
  text.remove_prefix(7);
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto x = octet(text.substr(0, dot));
  const auto y = octet(text.substr(dot + 1));
  if (!x || !y || *y == 0 || *y == 255) return std::nullopt;
  return *x * 254 + (*y - 1);
}

std::string hostsText(const std::string& address) {
  return "##\n"
         "# Host Database\n"
         "#\n"
         "# localhost is this simulated Mac's own loopback address.\n"
         "##\n" +
         address + "\tlocalhost\n" +
         "255.255.255.255\tbroadcasthost\n"
         "::1\tip6-localhost ip6-loopback\n";
}

AddressRegistry::AddressRegistry(std::string directory, std::vector<std::string> others)
    : directory_(std::move(directory)), others_(std::move(others)) {}

foundation::Result<std::string> AddressRegistry::claim(const std::string& dir, unsigned start,
                                                       const StillHeld& held, unsigned count) {
  if (!foundation::ensureDirectory(directory_, 0755))
    return fail("cannot use the address record " + directory_);
  UniqueFd registry{::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!registry.valid()) return fail(foundation::errnoMessage("open " + directory_));
  while (::flock(registry.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(foundation::errnoMessage("lock " + directory_));
  }
  for (unsigned i = 0; i < count; ++i) {
    const std::string address = addressAt(start + i);
    bool taken = false;
    for (const std::string& other : others_) {
      struct stat st {};
      if (::lstat((other + "/" + address).c_str(), &st) == 0) taken = true;
    }
    if (taken) continue;
    struct stat st {};
    if (::fstatat(registry.get(), address.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      const auto owner = claimant(registry.get(), address);
      if (!owner || held(address, *owner)) continue;
      if (::unlinkat(registry.get(), address.c_str(), 0) != 0) continue;
    }
    UniqueFd file{::openat(registry.get(), address.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (!file.valid()) continue;
    const std::string line = dir + "\n";
    if (::write(file.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      ::unlinkat(registry.get(), address.c_str(), 0);
      return fail(foundation::errnoMessage("write " + directory_ + "/" + address));
    }
    return address;
  }
  return fail("no free loopback address left in 127.77.0.0/16 (see " + directory_ + ")");
}

void AddressRegistry::release(const std::string& address, const std::string& dir) {
  if (!addressIndex(address)) return;
  UniqueFd registry{::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!registry.valid()) return;
  while (::flock(registry.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return;
  }
  if (claimant(registry.get(), address) == dir) ::unlinkat(registry.get(), address.c_str(), 0);
}

}  // namespace macsim
