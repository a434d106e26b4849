#include "macsim/tools/ditto.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/errors.h"
#include "macsim/tools/fd_util.h"

namespace macsim {

namespace {

// Entries ditto leaves out, as the macOS tool does.
bool ignoredName(const std::string& name) {
  return name.rfind(".nfs", 0) == 0 || name.rfind(".afpDeleted", 0) == 0;
}

class Copier {
 public:
  explicit Copier(const CopyOptions& options) : options_(options) {}

  // Copies entry `name` of directory `srcDir` to entry `dstName` of directory `dstDir`. With
  // `arguments`, both are what the caller named: a link there is followed (at the destination
  // only to a directory).
  void copyEntry(int srcDir, const std::string& name, int dstDir, const std::string& dstName,
                 const std::string& srcPath, const std::string& dstPath, bool arguments = false) {
    struct stat st {};
    if (::fstatat(srcDir, name.c_str(), &st, arguments ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
      return fail(srcPath, errno);
    const Names names{srcDir, name, dstDir, dstName, srcPath, dstPath, arguments};
    if (S_ISDIR(st.st_mode)) return copyDirectory(names);
    if (S_ISREG(st.st_mode)) return copyFile(names);
    if (S_ISLNK(st.st_mode)) return copyLink(names, st);
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return copyDevice(names, st);
    errors_.push_back(srcPath + ": cannot copy special file");
  }

  std::vector<std::string> takeErrors() { return std::move(errors_); }

 private:
  struct Names {
    int srcDir;
    const std::string& name;
    int dstDir;
    const std::string& dstName;
    const std::string& srcPath;
    const std::string& dstPath;
    bool arguments;
  };

  void fail(const std::string& path, int error) {
    errors_.push_back(foundation::errnoMessage(path, error));
  }

  enum class Destination { Missing, Directory, FollowedDirectory, Cleared, Failed };

  // Makes room at the destination: a directory is kept for a directory to merge into; a
  // file, link or device is removed for anything but a directory. A file or link never
  // replaces a directory, nor a directory anything else.
  Destination clearDestination(const Names& n, bool sourceIsDirectory) {
    struct stat st {};
    if (::fstatat(n.dstDir, n.dstName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Destination::Missing;
      fail(n.dstPath, errno);
      return Destination::Failed;
    }
    if (S_ISLNK(st.st_mode) && n.arguments && sourceIsDirectory) {
      struct stat target {};
      if (::fstatat(n.dstDir, n.dstName.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode))
        return Destination::FollowedDirectory;
    }
    if (S_ISDIR(st.st_mode) != sourceIsDirectory) {
      fail(n.dstPath, sourceIsDirectory ? ENOTDIR : EISDIR);
      return Destination::Failed;
    }
    if (sourceIsDirectory) return Destination::Directory;
    if (::unlinkat(n.dstDir, n.dstName.c_str(), 0) != 0) {
      fail(n.dstPath, errno);
      return Destination::Failed;
    }
    return Destination::Cleared;
  }

  mode_t modeOf(const struct stat& st) const {
    return st.st_mode & (options_.superuser ? 07777 : 0777);
  }

  // Times and mode while the copy is still ours: a root job without CAP_FOWNER cannot change
  // them once it belongs to someone else. chown then clears set-id bits; they are put back
  // after it (which does need CAP_FOWNER when the new owner is not root).
  void applyMetadata(int fd, const struct stat& st, const std::string& dstPath) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(fd, times) != 0) fail(dstPath, errno);
    if (::fchmod(fd, modeOf(st)) != 0) fail(dstPath, errno);
    if (!options_.superuser) return;
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) return fail(dstPath, errno);
    if ((st.st_mode & (S_ISUID | S_ISGID)) != 0 && ::fchmod(fd, modeOf(st)) != 0)
      fail(dstPath, errno);
  }

  void copyDirectory(const Names& n) {
    foundation::UniqueFd src{::openat(n.srcDir, n.name.c_str(),
                                      O_RDONLY | O_DIRECTORY | O_CLOEXEC | (n.arguments ? 0 : O_NOFOLLOW))};
    if (!src.valid()) return fail(n.srcPath, errno);
    struct stat st {};
    if (::fstat(src.get(), &st) != 0) return fail(n.srcPath, errno);
    const auto destination = clearDestination(n, true);
    if (destination == Destination::Failed) return;
    const bool created = destination == Destination::Missing;
    if (created && ::mkdirat(n.dstDir, n.dstName.c_str(), 0700) != 0) return fail(n.dstPath, errno);
    foundation::UniqueFd dst{::openat(n.dstDir, n.dstName.c_str(),
                                      O_RDONLY | O_DIRECTORY | O_CLOEXEC |
                                          (destination == Destination::FollowedDirectory ? 0 : O_NOFOLLOW))};
    if (!dst.valid()) return fail(n.dstPath, errno);
    std::vector<std::string> names;
    if (!listDirectory(src.get(), names)) return fail(n.srcPath, errno);
    for (const auto& child : names) {
      if (ignoredName(child)) continue;
      copyEntry(src.get(), child, dst.get(), child, n.srcPath + "/" + child, n.dstPath + "/" + child);
    }
    // Existing directories keep their mode, owner and times.
    if (created) applyMetadata(dst.get(), st, n.dstPath);
  }

  void copyFile(const Names& n) {
    foundation::UniqueFd src{::openat(n.srcDir, n.name.c_str(),
                                      O_RDONLY | O_NONBLOCK | O_CLOEXEC | (n.arguments ? 0 : O_NOFOLLOW))};
    if (!src.valid()) return fail(n.srcPath, errno);
    struct stat st {};
    if (::fstat(src.get(), &st) != 0) return fail(n.srcPath, errno);
    if (!S_ISREG(st.st_mode)) {
      errors_.push_back(n.srcPath + ": changed while copying");
      return;
    }
    if (clearDestination(n, false) == Destination::Failed) return;
    foundation::UniqueFd dst{::openat(n.dstDir, n.dstName.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (!dst.valid()) return fail(n.dstPath, errno);
    if (!copyContent(src.get(), dst.get())) return fail(n.dstPath, errno);
    applyMetadata(dst.get(), st, n.dstPath);
  }

  void copyLink(const Names& n, const struct stat& st) {
    const auto target = readLinkAt(n.srcDir, n.name);
    if (!target) return fail(n.srcPath, errno);
    if (clearDestination(n, false) == Destination::Failed) return;
    if (::symlinkat(target->c_str(), n.dstDir, n.dstName.c_str()) != 0) return fail(n.dstPath, errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(n.dstDir, n.dstName.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
      fail(n.dstPath, errno);
    if (options_.superuser &&
        ::fchownat(n.dstDir, n.dstName.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
      fail(n.dstPath, errno);
  }

  void copyDevice(const Names& n, const struct stat& st) {
    if (clearDestination(n, false) == Destination::Failed) return;
    if (::mknodat(n.dstDir, n.dstName.c_str(), (st.st_mode & S_IFMT) | 0600, st.st_rdev) != 0)
      return fail(n.dstPath, errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fchownat(n.dstDir, n.dstName.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fchmodat(n.dstDir, n.dstName.c_str(), modeOf(st), 0) != 0 ||
        ::utimensat(n.dstDir, n.dstName.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
      fail(n.dstPath, errno);
  }

  CopyOptions options_;
  std::vector<std::string> errors_;
};

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

struct Split {
  std::string parent;
  std::string name;
};

Split splitPath(const std::string& path) {
  if (path == "/") return {"/", "."};
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool makeParents(const std::string& directory) {
  std::string partial;
  std::size_t start = 0;
  while (start <= directory.size()) {
    const auto slash = directory.find('/', start);
    const auto end = slash == std::string::npos ? directory.size() : slash;
    partial = directory.substr(0, end);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

std::vector<std::string> copyTree(const std::string& sourceArgument,
                                  const std::string& destinationArgument,
                                  const CopyOptions& options) {
  const std::string source = withoutTrailingSlashes(sourceArgument);
  std::string destination = withoutTrailingSlashes(destinationArgument);
  if (source.empty() || destination.empty()) return {"empty path"};

  struct stat sourceStat {};
  if (::stat(source.c_str(), &sourceStat) != 0) return {foundation::errnoMessage(source)};
  // A single file copied onto an existing directory lands inside it.
  struct stat destinationStat {};
  if (!S_ISDIR(sourceStat.st_mode) && ::stat(destination.c_str(), &destinationStat) == 0 &&
      S_ISDIR(destinationStat.st_mode))
    destination += "/" + splitPath(source).name;

  const Split from = splitPath(source);
  const Split to = splitPath(destination);
  if (to.name == "." || to.name == "..") return {destination + ": invalid destination"};
  if (!makeParents(to.parent)) return {foundation::errnoMessage(to.parent)};
  foundation::UniqueFd srcParent{::open(from.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!srcParent.valid()) return {foundation::errnoMessage(from.parent)};
  foundation::UniqueFd dstParent{::open(to.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!dstParent.valid()) return {foundation::errnoMessage(to.parent)};

  Copier copier(options);
  copier.copyEntry(srcParent.get(), from.name, dstParent.get(), to.name, source, destination, true);
  return copier.takeErrors();
}

std::vector<std::string> copyInto(const std::vector<std::string>& sources,
                                  const std::string& destinationArgument,
                                  const CopyOptions& options) {
  const std::string destination = withoutTrailingSlashes(destinationArgument);
  struct stat st {};
  if (!makeParents(destination) || ::stat(destination.c_str(), &st) != 0)
    return {foundation::errnoMessage(destination)};
  if (!S_ISDIR(st.st_mode)) return {foundation::errnoMessage(destination, ENOTDIR)};
  std::vector<std::string> errors;
  for (const auto& source : sources) {
    auto more = copyTree(source, destination, options);
    errors.insert(errors.end(), more.begin(), more.end());
  }
  return errors;
}

}  // namespace macsim
