// The copy behind /usr/bin/ditto.
#pragma once

#include <string>
#include <vector>

namespace macsim {

struct CopyOptions {
  // Give copies the source's owner and group (ditto does this when run as root).
  bool preserveOwnership = false;
};

// Copies `source` to `destination` as ditto does: a directory's contents go into
// `destination` (created, with missing parents); a file goes to `destination`, or into it when
// it is an existing directory. Modes (set-id bits included), timestamps and, when asked,
// ownership are kept; symbolic links are copied as links and never followed below `source`.
// Existing destination entries are replaced. Returns one message per failed entry; empty on
// success. Copying goes on past a failed entry.
std::vector<std::string> copyTree(const std::string& source, const std::string& destination,
                                  const CopyOptions& options);

}  // namespace macsim
