// The service's log: one line per event on standard output, which the sandbox sends to
// /private/var/log/macsim-launchd.log.
#pragma once

#include <string>
#include <string_view>

namespace macsim::launchd {

// `text` as one line for the log: control characters (line breaks above all), the Unicode line
// separators and backslashes escaped ("\n", "\t", "\x1b", "\u2028", "\\"), invalid UTF-8
// repaired. Requests carry texts of any user (a prompt, a label), so nothing they hold may
// start a line of its own.
std::string escapeForLog(std::string_view text);

// "TIME launchd: MESSAGE\n" with the message escaped.
std::string formatLogLine(std::string_view message);

// Writes formatLogLine(message).
void log(std::string_view message);

}  // namespace macsim::launchd
