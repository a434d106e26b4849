#include "menubar-app/platform/linux/environment_temporary_directory.h"

#include <cstdlib>

namespace platform {

std::string temporaryDirectoryFrom(const char* tmpdir) {
  if (tmpdir == nullptr || tmpdir[0] != '/') return "/tmp/";
  std::string path = tmpdir;
  if (path.back() != '/') path += '/';
  return path;
}

std::string EnvironmentTemporaryDirectory::path() { return temporaryDirectoryFrom(std::getenv("TMPDIR")); }

}  // namespace platform
