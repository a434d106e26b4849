#include "menubar-app/platform/linux/syslog_system_log.h"

#include <syslog.h>

namespace platform {

void SyslogSystemLog::write(const std::string& line) {
  // The identity is kept by syslog for later calls: a literal lives long enough.
  ::openlog("Vesprin Server", LOG_PID | LOG_NDELAY, LOG_USER);
  ::syslog(LOG_ERR, "%s", line.c_str());
  ::closelog();
}

}  // namespace platform
