// File access for root code: open without following links and judge the opened descriptor,
// never the path; write through an exclusively created temporary file and rename.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace foundation {

struct TrustRules {
  std::size_t maxSize = 65535;
  // Owner must be this user id when set.
  std::optional<uid_t> owner;
  // Neither group nor others may have the write bit.
  bool noGroupOtherWrite = false;
};

// The whole content of the regular file at `path`, opened with O_NOFOLLOW|O_NONBLOCK so a link
// or a FIFO is refused without blocking; absent when it is no regular file, breaks `rules`, or
// holds more than rules.maxSize bytes (never read past that).
std::optional<std::string> readTrustedFile(const std::string& path, const TrustRules& rules);

// Content of `path`, following links like any reader, at most `maxSize` bytes; absent when it
// cannot be opened or read, or is longer. Opened non-blocking so a FIFO cannot stall the caller.
std::optional<std::string> readFileFollowing(const std::string& path, std::size_t maxSize);

struct Ownership {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Writes `bytes` to path + "." + pid + ".tmp" (a leftover of that name removed first, then
// created exclusively without following links, with `mode`), sets `mode` again explicitly, gives
// it `owner` when set, and renames it onto `path`. False when the temporary file could not be
// created or written; the temporary file is removed then. Later steps' results are ignored.
bool writeAtomically(const std::string& bytes, const std::string& path, mode_t mode,
                     std::optional<Ownership> owner = std::nullopt);

// Makes `path` a directory with exactly `mode`: missing parents are created with 0755, the last
// component without following a link, then given `owner` when set and `mode` (whatever the
// umask). True when a real directory stands there afterwards, owned by `owner` (or by the
// effective user when none is given), with `mode`.
bool ensureDirectory(const std::string& path, mode_t mode, std::optional<Ownership> owner = std::nullopt);

// Writes all of `bytes` to `fd`, going on after short writes and EINTR; false with errno set
// when a write fails (EIO when one writes nothing). Async-signal-safe: usable between fork and
// exec.
bool writeAll(int fd, std::string_view bytes);

// The temporary name writeAtomically uses for `path` in this process.
std::string temporaryPathFor(const std::string& path);

}  // namespace foundation
