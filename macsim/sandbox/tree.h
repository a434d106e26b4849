// File-tree work for building and removing sandboxes. Every function reports failure as a
// message (absent on success) and never follows a symbolic link it meets inside a tree.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace macsim {

using Failure = std::optional<std::string>;

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Creates directory `path` (its parent must exist) and gives it exactly `mode` and `owner`;
// an existing directory (not a link) is accepted and given them too.
Failure makeDirectory(const std::string& path, mode_t mode, std::optional<Owner> owner);

// Writes a new regular file `path` (replacing a regular file of that name) with `mode`, `owner`.
Failure writeFile(const std::string& path, const std::string& bytes, mode_t mode,
                  std::optional<Owner> owner);

struct CopyOptions {
  // Owner of everything copied; absent keeps the copier's own ids.
  std::optional<Owner> owner;
  // Copy into an existing directory tree: existing directories keep their mode and owner,
  // existing files and links are replaced. Without it the destination must not exist.
  bool merge = false;
};

// Copies the tree at `source` (a directory, file or link) to `destination`, keeping permission
// bits (set-id bits included), link targets and modification times. Sockets, FIFOs and devices
// are skipped. A destination directory that is a link is refused.
Failure copyTree(const std::string& source, const std::string& destination,
                 const CopyOptions& options);

// Removes `path` and everything below it without following links and without crossing into
// another file system (a mount point below it fails the removal before anything of it goes).
Failure removeTree(const std::string& path);

// Removes everything inside directory `path`, keeping `path` itself.
Failure removeContents(const std::string& path);

// Mount points in /proc/PID/mountinfo `text` that are `dir` itself or lie below it.
std::vector<std::string> mountPointsUnder(std::string_view text, const std::string& dir);

}  // namespace macsim
