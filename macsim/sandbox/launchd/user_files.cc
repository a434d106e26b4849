#include "macsim/sandbox/launchd/user_files.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/text.h"
#include "foundation/unique_fd.h"
#include "macsim/accounts/user_database.h"

namespace macsim::launchd {

namespace {

constexpr gid_t noGroup = 65534;

// The raw system call changes the calling thread only; glibc's setgroups would change every
// thread, and the service restores its own groups right after.
int threadSetGroups(const std::vector<gid_t>& groups) {
  return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()));
}

std::vector<std::string> components(const std::string& relative) {
  std::vector<std::string> out;
  for (const auto piece : foundation::splitNonEmpty(relative, '/'))
    if (piece != ".") out.emplace_back(piece);
  return out;
}

// The descriptor of the last component's parent, and the last component; every step below
// `base` without following links. -1 with errno set on failure.
struct Walk {
  foundation::UniqueFd directory;
  std::string last;
  int error = 0;
};

Walk walkBeneath(const std::string& base, const std::string& relative) {
  Walk walk;
  const auto parts = components(relative);
  if (parts.empty() || std::find(parts.begin(), parts.end(), "..") != parts.end()) {
    walk.error = EINVAL;
    return walk;
  }
  walk.directory.reset(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!walk.directory.valid()) {
    walk.error = errno;
    return walk;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = ::openat(walk.directory.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      walk.error = errno == ENOTDIR ? ELOOP : errno;  // a link where a directory belongs
      walk.directory.reset();
      return walk;
    }
    walk.directory.reset(next);
  }
  walk.last = parts.back();
  return walk;
}

}  // namespace

Credentials credentialsOf(uid_t uid, std::string_view passwdText, std::string_view groupText) {
  Credentials credentials;
  credentials.uid = uid;
  credentials.gid = noGroup;
  std::optional<PasswdEntry> user;
  for (const auto& entry : parsePasswd(passwdText))
    if (entry.uid == uid) {
      user = entry;
      break;
    }
  if (!user) return credentials;
  credentials.gid = user->gid;
  for (const auto& group : parseGroup(groupText))
    if (group.gid != user->gid && std::find(group.members.begin(), group.members.end(), user->name) != group.members.end())
      credentials.groups.push_back(group.gid);
  return credentials;
}

FileAccessAs::FileAccessAs(const Credentials* as) {
  if (as == nullptr || as->uid == 0) return;
  const Credentials& credentials = *as;
  const int count = ::getgroups(0, nullptr);
  if (count >= 0) {
    savedGroups_.resize(static_cast<std::size_t>(count));
    if (::getgroups(count, savedGroups_.data()) != count) savedGroups_.clear();
  }
  active_ = true;
  if (threadSetGroups(credentials.groups) != 0) {
    ok_ = false;
    return;
  }
  ::setfsgid(credentials.gid);
  ::setfsuid(credentials.uid);
  // setfsuid and setfsgid report the previous value, never an error: ask again to be sure.
  ok_ = static_cast<uid_t>(::setfsuid(credentials.uid)) == credentials.uid &&
        static_cast<gid_t>(::setfsgid(credentials.gid)) == credentials.gid;
}

FileAccessAs::~FileAccessAs() {
  if (!active_) return;
  ::setfsuid(::geteuid());
  ::setfsgid(::getegid());
  threadSetGroups(savedGroups_);
}

ReadOutcome readBeneath(const std::string& base, const std::string& relative, std::size_t maxSize,
                        const Credentials* as) {
  ReadOutcome outcome;
  const FileAccessAs access(as);
  if (!access.ok()) {
    outcome.error = EPERM;
    return outcome;
  }
  auto walk = walkBeneath(base, relative);
  if (walk.error) {
    outcome.error = walk.error;
    return outcome;
  }
  foundation::UniqueFd fd{::openat(walk.directory.get(), walk.last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (!fd.valid()) {
    outcome.error = errno;
    return outcome;
  }
  FileRead file;
  if (::fstat(fd.get(), &file.status) != 0) {
    outcome.error = errno;
    return outcome;
  }
  if (!S_ISREG(file.status.st_mode)) {
    outcome.error = S_ISDIR(file.status.st_mode) ? EISDIR : EINVAL;
    return outcome;
  }
  if (static_cast<std::size_t>(file.status.st_size) > maxSize) {
    outcome.error = EFBIG;
    return outcome;
  }
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      outcome.error = errno;
      return outcome;
    }
    if (n == 0) break;
    file.content.append(buffer, static_cast<std::size_t>(n));
    if (file.content.size() > maxSize) {
      outcome.error = EFBIG;
      return outcome;
    }
  }
  outcome.file = std::move(file);
  return outcome;
}

StatOutcome statBeneath(const std::string& base, const std::string& relative, const Credentials* as) {
  StatOutcome outcome;
  const FileAccessAs access(as);
  if (!access.ok()) {
    outcome.error = EPERM;
    return outcome;
  }
  if (relative.empty() || components(relative).empty()) {
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0) {
      outcome.error = errno;
      return outcome;
    }
    outcome.status = st;
    return outcome;
  }
  auto walk = walkBeneath(base, relative);
  if (walk.error) {
    outcome.error = walk.error;
    return outcome;
  }
  struct stat st {};
  if (::fstatat(walk.directory.get(), walk.last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    outcome.error = errno;
    return outcome;
  }
  outcome.status = st;
  return outcome;
}

std::pair<std::string, std::string> splitLast(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace macsim::launchd
