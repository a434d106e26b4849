// Web origins and pairing links, as any text or URL could reach the application.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "menubar-app/pairing/model/pairing_rules.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// What a normalized origin is: https to any host of the allowed characters, or http to a local
// one, with an optional decimal port and nothing after it; and its own normal form.
void checkOrigin(const std::string& origin) {
  static const RE2 shape(
      R"((https://([a-z0-9.-]+|\[[a-z0-9.:-]*:[a-z0-9.:-]*\])|http://(localhost|127\.0\.0\.1|\[::1\]))(:(0|[1-9][0-9]{0,4}))?)");
  check(RE2::FullMatch(origin, shape));
  check(Pairing::normalizedOrigin(origin) == origin);
}

// Every byte outside the unreserved set percent-encoded, as a link's writer would.
std::string encoded(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (const auto origin = Pairing::normalizedOrigin(text)) checkOrigin(*origin);

  if (const auto link = Pairing::link(text)) {
    checkOrigin(link->origin);
    check(Pairing::validCode(link->code) == link->code);
    // The same pair written as a link again reads back the same.
    const auto again = Pairing::link("vesprin-server://pair?origin=" + encoded(link->origin) + "&code=" + encoded(link->code));
    check(again && *again == *link);
  }
  // The same text as a link's origin value.
  const auto asLink = Pairing::link("vesprin-server://pair?code=vsp_mac_pair_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-ABCDE&origin=" + text);
  if (asLink) checkOrigin(asLink->origin);
  (void)Pairing::displayHost(text);
  return 0;
}
