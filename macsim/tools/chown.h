// The work behind /usr/sbin/chown.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace macsim {

struct OwnerSpec {
  std::optional<uid_t> uid;  // absent: leave the owner
  std::optional<gid_t> gid;  // absent: leave the group
};

// OWNER[:GROUP], :GROUP or OWNER: with names looked up in the given passwd and group texts
// first and decimal ids accepted otherwise. The failure says which name is unknown, as chown
// says it ("NAME: illegal user name").
foundation::Result<OwnerSpec> parseOwnerSpec(std::string_view spec, std::string_view passwdText,
                                             std::string_view groupText);

struct ChownOptions {
  bool recursive = false;  // -R: descend, never following symbolic links
  bool noFollow = false;   // -h: change a link itself, not its target
  // Give back set-id bits that Linux's chown(2) clears (root's chown on macOS keeps them).
  bool keepSetId = true;
};

// Changes the owner of `path` (and, recursively, of everything below it). Returns one message
// per failure; empty on success.
std::vector<std::string> changeOwner(const std::string& path, const OwnerSpec& owner,
                                     const ChownOptions& options);

}  // namespace macsim
