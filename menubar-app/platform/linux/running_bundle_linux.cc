#include "menubar-app/platform/running_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace platform {

std::string bundleOfExecutable(const std::string& executablePath) {
  const auto macos = executablePath.rfind("/Contents/MacOS/");
  if (macos == std::string::npos || macos == 0) return "";
  if (executablePath.find('/', macos + 16) != std::string::npos) return "";
  const std::string bundle = executablePath.substr(0, macos);
  if (bundle.size() < 5 || bundle.compare(bundle.size() - 4, 4, ".app") != 0) return "";
  return bundle;
}

std::string runningBundlePath(const char* argv0) {
  char resolved[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", resolved, sizeof resolved - 1);
  const std::string executable = n > 0 ? std::string(resolved, static_cast<std::size_t>(n)) : "";
  // The path the process was started by keeps what the user sees ("." components, links),
  // when it is this executable.
  if (argv0 != nullptr && argv0[0] == '/') {
    struct stat named, running;
    if (::stat(argv0, &named) == 0 && ::stat("/proc/self/exe", &running) == 0 && named.st_dev == running.st_dev &&
        named.st_ino == running.st_ino) {
      const std::string bundle = bundleOfExecutable(argv0);
      if (!bundle.empty()) return bundle;
    }
  }
  return bundleOfExecutable(executable);
}

}  // namespace platform
