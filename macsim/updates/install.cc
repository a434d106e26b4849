#include "macsim/updates/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "foundation/errors.h"
#include "foundation/process.h"

extern char** environ;

namespace macsim::updates {

namespace {

constexpr const char* stagingInfix = ".update-";

std::string stagingPrefix(const std::filesystem::path& bundle) {
  return "." + bundle.filename().string() + stagingInfix;
}

std::filesystem::path normalized(const std::string& path) {
  std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  if (p.filename().empty()) p = p.parent_path();
  return p;
}

}  // namespace

foundation::Result<std::string> makeStagingDirectory(const std::string& bundlePath) {
  const auto bundle = normalized(bundlePath);
  std::string pattern = (bundle.parent_path() / (stagingPrefix(bundle) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return foundation::fail(foundation::errnoMessage(bundle.parent_path().string()));
  return pattern;
}

void removeStaleStagingDirectories(const std::string& bundlePath) {
  const auto bundle = normalized(bundlePath);
  const std::string prefix = stagingPrefix(bundle);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(bundle.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    struct stat st {};
    if (name.rfind(prefix, 0) != 0 || ::lstat(entry.path().c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    removeTree(entry.path().string());
  }
}

void removeTree(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
}

foundation::Status replaceBundle(const std::string& installed, const std::string& staged,
                                 const std::string& staging) {
  const std::string aside = staging + "/previous";
  if (::rename(installed.c_str(), aside.c_str()) != 0)
    return foundation::fail(foundation::errnoMessage("moving " + installed + " aside"));
  if (::rename(staged.c_str(), installed.c_str()) != 0) {
    const std::string failure = foundation::errnoMessage("moving the new version to " + installed);
    if (::rename(aside.c_str(), installed.c_str()) != 0)
      return foundation::fail(failure + "; the old version stays at " + aside);
    return foundation::fail(failure);
  }
  removeTree(staging);
  return {};
}

foundation::Status RelaunchAfterExit::relaunch(const std::string& executable) {
  if (::access(executable.c_str(), X_OK) != 0) return foundation::fail(foundation::errnoMessage(executable));
  foundation::DetachedStart start;
  start.program = executable;
  for (char** entry = environ; *entry != nullptr; ++entry) start.environment.emplace_back(*entry);
  start.afterStarterEndsSeconds = waitSeconds_;
  if (!foundation::startDetached(start)) return foundation::fail("the new version could not be started");
  return {};
}

}  // namespace macsim::updates
