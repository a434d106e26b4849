// The system log through syslog(3), under the application's name.
#pragma once

#include "menubar-app/platform/system_log.h"

namespace platform {

class SyslogSystemLog : public SystemLog {
 public:
  void write(const std::string& line) override;
};

}  // namespace platform
