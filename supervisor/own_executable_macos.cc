#include <crt_externs.h>
#include <libproc.h>
#include <unistd.h>

#include <cstring>

#include "supervisor/log_runner.h"

namespace supervisor {

std::string ownExecutable() {
  char buffer[4096] = {};
  if (::proc_pidpath(::getpid(), buffer, sizeof buffer) > 0)
    return std::string(buffer, ::strnlen(buffer, sizeof buffer));
  char** argv = *::_NSGetArgv();
  return argv && argv[0] ? std::string(argv[0]) : std::string();
}

}  // namespace supervisor
