#include "macsim/sandbox/launchd/log.h"

#include <cstdio>
#include <ctime>

#include "foundation/clock.h"
#include "foundation/text.h"

namespace macsim::launchd {

std::string escapeForLog(std::string_view text) {
  const std::string valid = foundation::repairUTF8(text);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 0xf];
    } else if (c == 0xc2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9f) {
      // C1 controls (U+0080…U+009F), NEL among them.
      const auto low = static_cast<unsigned char>(valid[++i]);
      out += "\\u00";
      out += digits[low >> 4];
      out += digits[low & 0xf];
    } else if (c == 0xe2 && i + 2 < valid.size() && static_cast<unsigned char>(valid[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(valid[i + 2]) == 0xa8 || static_cast<unsigned char>(valid[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(valid[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string formatLogLine(std::string_view message) {
  return foundation::iso8601UTC(std::time(nullptr)) + " launchd: " + escapeForLog(message) + "\n";
}

void log(std::string_view message) {
  const std::string line = formatLogLine(message);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace macsim::launchd
