// The user's own temporary directory, as the platform names it (macOS's per-user folder under
// /var/folders).
#pragma once

#include <string>

namespace platform {

class TemporaryDirectory {
 public:
  virtual ~TemporaryDirectory() = default;

  // Its absolute path, ending in "/"; a shared one ("/tmp/") when the user has none of its own.
  virtual std::string path() = 0;
};

}  // namespace platform
