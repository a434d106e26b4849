// The rules every way of pairing shares: the pairing code's format, and a pairing link as the
// rest of the application carries it.
#pragma once

#include <string>
#include <string_view>

namespace Pairing {

// A pairing code: the prefix and 43 characters of the URL-safe base64 alphabet, letters
// case-sensitive. The simulated Mac's hosted service hands out codes of this form and its
// command-line tool takes only these: a test holds both to this one pattern.
inline constexpr std::string_view codePattern = "^vsp_mac_pair_[A-Za-z0-9_-]{43}$";

// A recognized pairing link: a normalized origin and a valid pairing code.
struct Link {
  std::string origin;
  std::string code;
  bool operator==(const Link&) const = default;
};

}  // namespace Pairing
