#include "macsim/sandbox/launchd/ancestry.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/file_io.h"
#include "macsim/bundle/location.h"

namespace macsim::launchd {

namespace {

// A process chain is never this deep; a loop in what /proc says cannot hold the service.
constexpr int maxDepth = 64;

std::optional<pid_t> parentOf(pid_t pid, const std::string& proc) {
  const auto stat = foundation::readFileFollowing(proc + "/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  // "PID (NAME) STATE PPID …": the name may hold anything, so start after its last ")".
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 4 >= stat->size()) return std::nullopt;
  const char* start = stat->c_str() + close + 4;  // ") S " then the parent
  char* end = nullptr;
  const long parent = std::strtol(start, &end, 10);
  if (end == start || parent < 0) return std::nullopt;
  return static_cast<pid_t>(parent);
}

}  // namespace

std::optional<std::string> requestingApplication(pid_t pid, const std::string& proc) {
  for (int depth = 0; depth < maxDepth && pid > 0; ++depth) {
    char target[PATH_MAX];
    const std::string link = proc + "/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) {
      target[n] = '\0';
      if (auto bundle = bundle::bundleOfExecutable(target)) return bundle;
    }
    const auto parent = parentOf(pid, proc);
    if (!parent || *parent == pid) return std::nullopt;
    pid = *parent;
  }
  return std::nullopt;
}

}  // namespace macsim::launchd
