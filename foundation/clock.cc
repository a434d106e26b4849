#include "foundation/clock.h"

namespace foundation {

Clock systemClock() {
  return [] { return std::time(nullptr); };
}

std::string iso8601UTC(std::time_t when) {
  std::tm parts{};
  gmtime_r(&when, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace foundation
