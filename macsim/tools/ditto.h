// The copy behind /usr/bin/ditto.
#pragma once

#include <string>
#include <vector>

namespace macsim {

struct CopyOptions {
  // Run by the superuser: copies get the source's owner and group, set-id bits are kept and
  // devices are copied. Otherwise set-id bits are dropped and devices refused, as by ditto.
  bool superuser = false;
};

// Copies `source` to `destination` as ditto does: a directory's contents are merged into
// `destination` (created, with missing parents); a file goes to `destination`, or into it when
// it is an existing directory. A link given as `source` is followed, and so is a link given as
// `destination` when it leads to a directory; below them no link is followed. Modes,
// timestamps (and, as superuser, owners) are kept; links are copied as links; pipes, sockets
// and names beginning with ".nfs" or ".afpDeleted" are left out. Existing files, links and
// devices are replaced (never written through); existing directories keep their mode and
// owner; a file or link never replaces a directory, nor a directory a file or link. Returns one
// message per failed entry; empty on success. Copying goes on past a failed entry.
std::vector<std::string> copyTree(const std::string& source, const std::string& destination,
                                  const CopyOptions& options);

// ditto with several sources: `destination` is a directory (made when missing) into which
// each source is copied as copyTree copies it there.
std::vector<std::string> copyInto(const std::vector<std::string>& sources,
                                  const std::string& destination, const CopyOptions& options);

}  // namespace macsim
