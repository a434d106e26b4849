// The running process as start-up sees it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace core {

struct Process {
  std::string bundlePath;              // as the bundle reports it, not standardized
  std::vector<std::string> arguments;  // the executable path first
  uid_t userId = 0;                    // the real user id
};

}  // namespace core
