// The system log, for the one line the application writes there.
#pragma once

#include <string>

namespace platform {

class SystemLog {
 public:
  virtual ~SystemLog() = default;

  // Writes `line` as one error-level entry under the application's name. `line` is text, never
  // a format. Failures are ignored: nothing may depend on the log.
  virtual void write(const std::string& line) = 0;
};

}  // namespace platform
