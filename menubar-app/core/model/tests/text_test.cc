#include "menubar-app/core/model/text.h"

#include <gtest/gtest.h>

TEST(TrimWhitespaceAndNewlines, TheWholeSetAtBothEndsAndNothingInside) {
  static const struct {
    const char* text;
    const char* trimmed;
  } cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xC2\xA0\xE2\x80\xA8x\xE3\x80\x80\xC2\x85", "x"},  // U+00A0, U+2028 … U+3000, U+0085
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                    // U+200B is no white space
      {"\v\fa\nb\f", "a\nb"},
      {"", ""},
      {" \n ", ""},
      {"\xFF x \xC2", "\xFF x \xC2"},  // invalid bytes stay, and stop the trimming
      {"\xA0x", "\xA0x"},              // a lone continuation byte is no U+00A0
  };
  for (const auto& c : cases) EXPECT_EQ(core::trimWhitespaceAndNewlines(c.text), c.trimmed) << c.text;
}
