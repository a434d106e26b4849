#include "menubar-app/core/model/text.h"

namespace core {

namespace {

bool isSpaceCodePoint(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the valid one- to three-byte sequence `bytes` (all white space lies below
// U+10000), or absent.
bool decode(std::string_view bytes, char32_t& out) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  switch (bytes.size()) {
    case 1:
      if (b(0) >= 0x80) return false;
      out = b(0);
      return true;
    case 2:
      if (b(0) < 0xC2 || b(0) > 0xDF || (b(1) & 0xC0) != 0x80) return false;
      out = (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      return true;
    case 3:
      if ((b(0) & 0xF0) != 0xE0 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return false;
      out = (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      return out >= 0x800 && (out < 0xD800 || out > 0xDFFF);
    default:
      return false;
  }
}

// Length of the white-space character that starts `text`, or 0.
std::size_t spaceAtFront(std::string_view text) {
  for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    char32_t c;
    if (decode(text.substr(0, n), c)) return isSpaceCodePoint(c) ? n : 0;
  }
  return 0;
}

// Length of the white-space character that ends `text`, or 0.
std::size_t spaceAtBack(std::string_view text) {
  for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    char32_t c;
    if (decode(text.substr(text.size() - n), c)) return isSpaceCodePoint(c) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
  while (const std::size_t n = spaceAtFront(text)) text.remove_prefix(n);
  while (const std::size_t n = spaceAtBack(text)) text.remove_suffix(n);
  return text;
}

}  // namespace core
