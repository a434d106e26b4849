// Files read on behalf of a requesting user: with that user's credentials, so the service
// tells a user nothing about files the user could not see, and without following links in the
// components a bundle's owner controls.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace macsim::launchd {

struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary
};

// The credentials of `uid` in the sandbox's accounts: its primary group and the groups that
// list it. A uid the accounts do not know gets the group nogroup (65534) and no others.
Credentials credentialsOf(uid_t uid, std::string_view passwdText, std::string_view groupText);

// While it lives, the file accesses of the calling thread are checked against `credentials`
// (file system user and group, supplementary groups): root's capabilities to override file
// permissions do not apply. Nothing changes for root. The service is single-threaded, so
// this is the whole process.
class FileAccessAs {
 public:
  // Null `credentials` (the caller's own rights) change nothing, as root's do not.
  explicit FileAccessAs(const Credentials* credentials);
  ~FileAccessAs();
  FileAccessAs(const FileAccessAs&) = delete;
  FileAccessAs& operator=(const FileAccessAs&) = delete;
  // False when the credentials could not be taken on; then nothing may be opened with it.
  bool ok() const { return ok_; }

 private:
  bool active_ = false;
  bool ok_ = true;
  std::vector<gid_t> savedGroups_;
};

struct FileRead {
  std::string content;
  struct stat status {};
};

// What a read gave: the file, or the errno of the step that failed (ELOOP for a link, EISDIR
// or EINVAL for something that is no regular file, EFBIG when it is longer than allowed).
struct ReadOutcome {
  std::optional<FileRead> file;
  int error = 0;
};

// Reads `base`/`relative`: `base` (absolute) is opened as any reader would, then each
// component of `relative` without following a link; the last must be a regular file of at
// most `maxSize` bytes (opened non-blocking, so a FIFO cannot stall the service). As `as`
// when given.
ReadOutcome readBeneath(const std::string& base, const std::string& relative, std::size_t maxSize,
                        const Credentials* as);

// stat of `base`/`relative` on the same terms (no links in `relative`); the errno otherwise.
struct StatOutcome {
  std::optional<struct stat> status;
  int error = 0;
};
StatOutcome statBeneath(const std::string& base, const std::string& relative, const Credentials* as);

// `path` (absolute) split into its directory and last component, for readBeneath: a file
// named by a client is read following links in its directories but not in its last
// component.
std::pair<std::string, std::string> splitLast(const std::string& path);

}  // namespace macsim::launchd
