#include "macsim/tools/chown.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/errors.h"
#include "macsim/accounts/user_database.h"
#include "macsim/tools/fd_util.h"

namespace macsim {

foundation::Result<OwnerSpec> parseOwnerSpec(std::string_view spec, std::string_view passwdText,
                                             std::string_view groupText) {
  const auto colon = spec.find(':');
  const std::string_view user = spec.substr(0, colon);
  const std::string_view group =
      colon == std::string_view::npos ? std::string_view{} : spec.substr(colon + 1);
  OwnerSpec result;
  if (!user.empty()) {
    if (const auto entry = findUser(passwdText, user)) {
      result.uid = entry->uid;
    } else if (const auto id = parseId(user)) {
      result.uid = *id;
    } else {
      return foundation::fail(std::string(user) + ": illegal user name");
    }
  }
  if (!group.empty()) {
    if (const auto entry = findGroup(groupText, group)) {
      result.gid = entry->gid;
    } else if (const auto id = parseId(group)) {
      result.gid = *id;
    } else {
      return foundation::fail(std::string(group) + ": illegal group name");
    }
  }
  if (!result.uid && !result.gid) {
    return foundation::fail(std::string(spec) + ": illegal user name");
  }
  return result;
}

namespace {

class Changer {
 public:
  Changer(const OwnerSpec& owner, const ChownOptions& options)
      : uid_(owner.uid ? *owner.uid : static_cast<uid_t>(-1)),
        gid_(owner.gid ? *owner.gid : static_cast<gid_t>(-1)),
        options_(options) {}

  // Entry `name` of `dirFd`, never following a link.
  void changeEntry(int dirFd, const std::string& name, const std::string& path) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(path, errno);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      if (::fchownat(dirFd, name.c_str(), uid_, gid_, AT_SYMLINK_NOFOLLOW) != 0)
        fail(path, errno);
      return;
    }
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                      (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
    foundation::UniqueFd fd{::openat(dirFd, name.c_str(), flags)};
    if (!fd.valid()) return fail(path, errno);
    changeOpened(fd.get(), path);
  }

  // The object at `path`, following a link there (chown without -R or -h).
  void changeFollowing(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(path, errno);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      if (::chown(path.c_str(), uid_, gid_) != 0) fail(path, errno);
      return;
    }
    foundation::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (!fd.valid()) return fail(path, errno);
    changeOpened(fd.get(), path);
  }

  std::vector<std::string> takeErrors() { return std::move(errors_); }

 private:
  void fail(const std::string& path, int error) {
    errors_.push_back(foundation::errnoMessage(path, error));
  }

  void changeOpened(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(path, errno);
    if (::fchown(fd, uid_, gid_) != 0) return fail(path, errno);
    if (options_.keepSetId && (st.st_mode & (S_ISUID | S_ISGID)) != 0 &&
        ::fchmod(fd, st.st_mode & 07777) != 0)
      fail(path, errno);
    if (options_.recursive && S_ISDIR(st.st_mode)) {
      std::vector<std::string> names;
      if (!listDirectory(fd, names)) return fail(path, errno);
      for (const auto& child : names) changeEntry(fd, child, path + "/" + child);
    }
  }

  uid_t uid_;
  gid_t gid_;
  ChownOptions options_;
  std::vector<std::string> errors_;
};

}  // namespace

std::vector<std::string> changeOwner(const std::string& path, const OwnerSpec& owner,
                                     const ChownOptions& options) {
  Changer changer(owner, options);
  if (!options.recursive && !options.noFollow) {
    changer.changeFollowing(path);
    return changer.takeErrors();
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  std::string parent = ".";
  std::string name = trimmed;
  if (trimmed == "/") {
    parent = "/";
    name = ".";
  } else if (slash != std::string::npos) {
    parent.assign(trimmed, 0, slash == 0 ? 1 : slash);
    name.assign(trimmed, slash + 1);
  }
  foundation::UniqueFd parentFd{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!parentFd.valid()) return {foundation::errnoMessage(path)};
  changer.changeEntry(parentFd.get(), name, path);
  return changer.takeErrors();
}

}  // namespace macsim
