#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "supervisor/log_runner.h"

namespace supervisor {

std::string ownExecutable() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) return std::string(buffer, static_cast<std::size_t>(n));
  // The first command-line argument, up to its terminating zero byte.
  std::ifstream commandLine("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(commandLine, first, '\0');
  return first;
}

}  // namespace supervisor
