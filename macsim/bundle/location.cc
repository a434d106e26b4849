#include "macsim/bundle/location.h"

#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace macsim::bundle {

namespace {

constexpr std::string_view macosDirectory = "/Contents/MacOS/";

bool sameFile(const char* a, const char* b) {
  struct stat first {}, second {};
  return ::stat(a, &first) == 0 && ::stat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

std::optional<std::string> bundleOfExecutable(std::string_view executable) {
  const auto macos = executable.rfind(macosDirectory);
  if (macos == std::string_view::npos) return std::nullopt;
  const auto name = executable.substr(macos + macosDirectory.size());
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const auto bundle = executable.substr(0, macos);
  const auto slash = bundle.rfind('/');
  const auto directory = slash == std::string_view::npos ? bundle : bundle.substr(slash + 1);
  if (directory.size() <= 4 || !directory.ends_with(".app")) return std::nullopt;
  return std::string(bundle);
}

std::optional<std::string> mainBundlePath(const char* startedAs) {
  if (startedAs == nullptr) startedAs = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (startedAs != nullptr && startedAs[0] == '/' && sameFile(startedAs, "/proc/self/exe"))
    if (auto bundle = bundleOfExecutable(startedAs)) return bundle;
  char resolved[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", resolved, sizeof resolved - 1);
  if (n <= 0) return std::nullopt;
  return bundleOfExecutable(std::string_view(resolved, static_cast<std::size_t>(n)));
}

}  // namespace macsim::bundle
