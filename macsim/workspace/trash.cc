#include "macsim/workspace/trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/errors.h"
#include "foundation/unique_fd.h"

namespace macsim::workspace {

namespace {

using foundation::fail;

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// `path` with its parent's links resolved and its last component kept as it is (a link moved
// to the Trash is the link, not what it points to).
std::optional<std::string> physical(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char* resolved = ::realpath(parent.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out = resolved;
  ::free(resolved);
  return (out == "/" ? "" : out) + "/" + name;
}

}  // namespace

std::string trashCandidateName(const std::string& name, int attempt) {
  if (attempt <= 1) return name;
  const std::string number = " " + std::to_string(attempt);
  const auto dot = name.find_last_of('.');
  // A leading dot starts a hidden name, not an extension; a trailing one is no extension either.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name + number;
  return name.substr(0, dot) + number + name.substr(dot);
}

foundation::Result<std::string> moveIntoTrash(const std::string& given, const std::string& trash) {
  const std::string path = withoutTrailingSlashes(given);
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return fail("The file " + path + " does not exist.");
  const auto slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return fail("cannot move " + path + " to the Trash");

  if (::mkdir(trash.c_str(), 0700) == 0) ::chmod(trash.c_str(), 0700);
  foundation::UniqueFd trashFd{::open(trash.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!trashFd.valid()) return fail(foundation::errnoMessage("cannot use the Trash at " + trash));

  const auto item = physical(path);
  char* resolvedTrash = ::realpath(trash.c_str(), nullptr);
  if (!item || resolvedTrash == nullptr) {
    ::free(resolvedTrash);
    return fail(foundation::errnoMessage("cannot move " + path + " to the Trash"));
  }
  const std::string trashPath = resolvedTrash;
  ::free(resolvedTrash);
  if (trashPath == *item || trashPath.rfind(*item + "/", 0) == 0)
    return fail("cannot move " + path + " to the Trash: the Trash is in it");
  if (item->substr(0, item->find_last_of('/')) == trashPath) return fail(path + " is in the Trash already");

  for (int attempt = 1; attempt < 100000; ++attempt) {
    const std::string candidate = trashCandidateName(name, attempt);
    if (::renameat2(AT_FDCWD, path.c_str(), trashFd.get(), candidate.c_str(), RENAME_NOREPLACE) == 0)
      return trash + "/" + candidate;
    if (errno == EEXIST) continue;
    if (errno == EXDEV) return fail("cannot move " + path + " to the Trash: it is on another volume");
    return fail(foundation::errnoMessage("cannot move " + path + " to the Trash"));
  }
  return fail("cannot move " + path + " to the Trash: no free name");
}

}  // namespace macsim::workspace
