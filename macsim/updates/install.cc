#include "macsim/updates/install.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
  // The child waits on `gate` until its write end closes, which happens when this process
  // (the only holder left; close-on-exec keeps it from other programs) is gone.
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return foundation::fail(foundation::errnoMessage("pipe"));
  char* const argv[] = {const_cast<char*>(executable.c_str()), nullptr};
  const int waitMs = waitSeconds_ * 1000;
  const pid_t child = ::fork();
  if (child < 0) {
    const int saved = errno;
    ::close(gate[0]);
    ::close(gate[1]);
    return foundation::fail(foundation::errnoMessage("fork", saved));
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on: the parent may have other threads.
    ::close(gate[1]);
    if (::setsid() < 0) ::_exit(1);
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    struct pollfd wait = {gate[0], POLLIN, 0};
    while (::poll(&wait, 1, waitMs) < 0 && errno == EINTR) {
    }
    ::close(gate[0]);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0 && null != 0) {
      ::dup2(null, 0);
      ::close(null);
    }
    ::execve(argv[0], argv, environ);
    ::_exit(127);
  }
  ::close(gate[0]);
  int raw = 0;
  while (::waitpid(child, &raw, 0) < 0 && errno == EINTR) {
  }
  if (foundation::decodeWaitStatus(raw) != 0) {
    ::close(gate[1]);
    return foundation::fail("the new version could not be started");
  }
  // Deliberately kept open for the rest of this process's life.
  (void)gate[1];
  return {};
}

}  // namespace macsim::updates
