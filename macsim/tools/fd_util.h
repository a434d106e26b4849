// Descriptor-relative file system helpers for the tools that walk trees as root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/unique_fd.h"

namespace macsim {

// The names in the open directory `dirFd` without "." and "..", sorted; false with errno set
// when it cannot be read. `dirFd` itself stays usable.
bool listDirectory(int dirFd, std::vector<std::string>& names);

// The target of the symbolic link `name` in `dirFd`; absent with errno set on failure.
std::optional<std::string> readLinkAt(int dirFd, const std::string& name);

// Copies everything readable from `from` to `to`; false with errno set on failure.
bool copyContent(int from, int to);

// Copies the first `size` bytes of the file `from` (read at offsets, so its position stays)
// to `to`; false with errno set on failure or when the file is shorter.
bool copyPrefix(int from, int to, std::uint64_t size);

}  // namespace macsim
