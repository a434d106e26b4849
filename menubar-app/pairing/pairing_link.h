// A pairing link as the rest of the application carries it: a normalized origin and a valid
// pairing code.
#pragma once

#include <string>

namespace Pairing {

struct Link {
  std::string origin;
  std::string code;
  bool operator==(const Link&) const = default;
};

}  // namespace Pairing
