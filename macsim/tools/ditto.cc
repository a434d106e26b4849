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

class Copier {
 public:
  explicit Copier(const CopyOptions& options) : options_(options) {}

  // Copies entry `name` of directory `srcDir` to entry `dstName` of directory `dstDir`.
  void copyEntry(int srcDir, const std::string& name, int dstDir, const std::string& dstName,
                 const std::string& srcPath, const std::string& dstPath) {
    struct stat st {};
    if (::fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(srcPath, errno);
    if (S_ISDIR(st.st_mode)) return copyDirectory(srcDir, name, dstDir, dstName, srcPath, dstPath);
    if (S_ISREG(st.st_mode)) return copyFile(srcDir, name, dstDir, dstName, srcPath, dstPath);
    if (S_ISLNK(st.st_mode)) return copyLink(srcDir, name, st, dstDir, dstName, srcPath, dstPath);
    if (S_ISFIFO(st.st_mode)) return copyFifo(st, dstDir, dstName, dstPath);
    errors_.push_back(srcPath + ": cannot copy special file");
  }

  std::vector<std::string> takeErrors() { return std::move(errors_); }

 private:
  void fail(const std::string& path, int error) {
    errors_.push_back(foundation::errnoMessage(path, error));
  }

  // Removes what stands at the destination unless it is a directory we can merge into.
  bool clearDestination(int dstDir, const std::string& dstName, bool keepDirectory,
                        const std::string& dstPath) {
    struct stat st {};
    if (::fstatat(dstDir, dstName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return true;
      fail(dstPath, errno);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      if (keepDirectory) return true;
      errors_.push_back(dstPath + ": is a directory");
      return false;
    }
    if (::unlinkat(dstDir, dstName.c_str(), 0) != 0) {
      fail(dstPath, errno);
      return false;
    }
    return true;
  }

  // Times and mode while the copy is still ours: a root job without CAP_FOWNER cannot change
  // them once it belongs to someone else. chown then clears set-id bits; they are put back
  // after it (which does need CAP_FOWNER when the new owner is not root).
  void applyMetadata(int fd, const struct stat& st, const std::string& dstPath) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(fd, times) != 0) fail(dstPath, errno);
    if (::fchmod(fd, st.st_mode & 07777) != 0) fail(dstPath, errno);
    if (!options_.preserveOwnership) return;
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) return fail(dstPath, errno);
    if ((st.st_mode & (S_ISUID | S_ISGID)) != 0 && ::fchmod(fd, st.st_mode & 07777) != 0)
      fail(dstPath, errno);
  }

  void copyDirectory(int srcDir, const std::string& name, int dstDir, const std::string& dstName,
                     const std::string& srcPath, const std::string& dstPath) {
    foundation::UniqueFd src{::openat(srcDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!src.valid()) return fail(srcPath, errno);
    struct stat st {};
    if (::fstat(src.get(), &st) != 0) return fail(srcPath, errno);
    if (!clearDestination(dstDir, dstName, true, dstPath)) return;
    if (::mkdirat(dstDir, dstName.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(dstPath, errno);
    foundation::UniqueFd dst{::openat(dstDir, dstName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!dst.valid()) return fail(dstPath, errno);
    std::vector<std::string> names;
    if (!listDirectory(src.get(), names)) return fail(srcPath, errno);
    for (const auto& child : names)
      copyEntry(src.get(), child, dst.get(), child, srcPath + "/" + child, dstPath + "/" + child);
    applyMetadata(dst.get(), st, dstPath);
  }

  void copyFile(int srcDir, const std::string& name, int dstDir, const std::string& dstName,
                const std::string& srcPath, const std::string& dstPath) {
    foundation::UniqueFd src{::openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!src.valid()) return fail(srcPath, errno);
    struct stat st {};
    if (::fstat(src.get(), &st) != 0) return fail(srcPath, errno);
    if (!S_ISREG(st.st_mode)) {
      errors_.push_back(srcPath + ": changed while copying");
      return;
    }
    if (!clearDestination(dstDir, dstName, false, dstPath)) return;
    foundation::UniqueFd dst{::openat(dstDir, dstName.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (!dst.valid()) return fail(dstPath, errno);
    if (!copyContent(src.get(), dst.get())) return fail(dstPath, errno);
    applyMetadata(dst.get(), st, dstPath);
  }

  void copyLink(int srcDir, const std::string& name, const struct stat& st, int dstDir,
                const std::string& dstName, const std::string& srcPath,
                const std::string& dstPath) {
    const auto target = readLinkAt(srcDir, name);
    if (!target) return fail(srcPath, errno);
    if (!clearDestination(dstDir, dstName, false, dstPath)) return;
    if (::symlinkat(target->c_str(), dstDir, dstName.c_str()) != 0) return fail(dstPath, errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(dstDir, dstName.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
      fail(dstPath, errno);
    if (options_.preserveOwnership &&
        ::fchownat(dstDir, dstName.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
      fail(dstPath, errno);
  }

  void copyFifo(const struct stat& st, int dstDir, const std::string& dstName,
                const std::string& dstPath) {
    if (!clearDestination(dstDir, dstName, false, dstPath)) return;
    if (::mkfifoat(dstDir, dstName.c_str(), 0600) != 0) return fail(dstPath, errno);
    foundation::UniqueFd dst{::openat(dstDir, dstName.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
    if (!dst.valid()) return fail(dstPath, errno);
    applyMetadata(dst.get(), st, dstPath);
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
  if (::lstat(source.c_str(), &sourceStat) != 0)
    return {foundation::errnoMessage(source)};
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
  copier.copyEntry(srcParent.get(), from.name, dstParent.get(), to.name, source, destination);
  return copier.takeErrors();
}

}  // namespace macsim
