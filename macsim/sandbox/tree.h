// File-tree work below a directory held open. Every path given is relative to that directory
// and is resolved without following a link in any component and without leaving it, so a link
// planted in a sandbox's tree can never send a write, a removal or a mode change elsewhere.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "foundation/unique_fd.h"

namespace macsim {

using foundation::Result;
using foundation::Status;

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Opens `relative` ("a/b/c"; "" or "." for `base` itself) below the directory `base` with open
// `flags` (O_CLOEXEC added). Fails on a link in any component, on "..", on an absolute path and
// on anything that would leave `base`.
Result<foundation::UniqueFd> openBeneath(int base, std::string_view relative, int flags,
                                         mode_t mode = 0);

// Opens the directory at `path`, an absolute path the caller gave (its links are followed, as
// the caller's own), without following a link in its last component.
Result<foundation::UniqueFd> openDirectory(const std::string& path);

// Creates directory `relative` (its parent must exist) and gives it exactly `mode` and `owner`;
// an existing directory (not a link) is accepted and given them too.
Status makeDirectory(int base, std::string_view relative, mode_t mode, std::optional<Owner> owner);

// Writes a new regular file `relative` (replacing a regular file of that name) with `mode` and
// `owner`.
Status writeFile(int base, std::string_view relative, std::string_view bytes, mode_t mode,
                 std::optional<Owner> owner);

// Makes `relative` a symbolic link to `target` (nothing may stand there yet), of `owner` when
// given.
Status makeLink(int base, std::string_view relative, const std::string& target,
                std::optional<Owner> owner = std::nullopt);

struct CopyOptions {
  // Owner of everything copied; absent keeps the copier's own ids.
  std::optional<Owner> owner;
  // Copy into an existing directory tree: existing directories keep their mode and owner,
  // existing files and links are replaced. Without it the destination must not exist.
  bool merge = false;
};

// Copies the tree at `source` (an absolute path of the caller: a directory, file or link; links
// below it are copied as links, never followed) to `destination` below `base`, keeping
// permission bits (set-id bits included), link targets and modification times. Sockets, FIFOs
// and devices are skipped. A destination directory that is a link is refused.
Status copyTree(const std::string& source, int base, std::string_view destination,
                const CopyOptions& options);

// Removes `relative` (not empty) and everything below it. Nothing is removed when a file system
// is mounted anywhere below it (the removal fails first). A directory without permissions for
// its owner is opened up through a descriptor of its own, never by name.
Status removeTree(int base, std::string_view relative);

// Removes everything inside directory `relative` below `base`, keeping the directory.
Status removeContents(int base, std::string_view relative);

// Mount points in /proc/PID/mountinfo `text` that are `dir` itself or lie below it.
std::vector<std::string> mountPointsUnder(std::string_view text, const std::string& dir);

}  // namespace macsim
