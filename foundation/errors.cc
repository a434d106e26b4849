#include "foundation/errors.h"

#include <cstring>

namespace foundation {

std::string errnoMessage(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in `buffer`.
  return ::strerror_r(error, buffer, sizeof buffer);
}

std::string errnoMessage(const std::string& what, int error) { return what + ": " + errnoMessage(error); }

}  // namespace foundation
