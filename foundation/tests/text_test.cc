#include "foundation/text.h"

#include <gtest/gtest.h>

#include <string>

TEST(RepairUTF8, ReplacesEachMaximalInvalidSubpart) {
  static const struct { std::string in, out; } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                       // truncated three-byte sequence: one U+FFFD
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(foundation::repairUTF8(c.in), c.out) << c.in;
}

TEST(Whitespace, TrimAndSplit) {
  EXPECT_EQ(foundation::trimWhitespace(" \t4321\r\n"), "4321");
  EXPECT_EQ(foundation::trimWhitespace(" \n"), "");
  const auto pieces = foundation::splitWhitespace("UniqueID:\t 1234\n");
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], "UniqueID:");
  EXPECT_EQ(pieces[1], "1234");
  EXPECT_TRUE(foundation::splitWhitespace(" \n\t").empty());
  const auto lines = foundation::splitNonEmpty("\na\n\nb", '\n');
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "b");
}

TEST(LastCharacters, CountsCodePointsAndNeverCutsASequence) {
  EXPECT_EQ(foundation::lastCharacters("abc", 5), "abc");
  EXPECT_EQ(foundation::lastCharacters("abcdef", 2), "ef");
  EXPECT_EQ(foundation::lastCharacters("x\xE2\x80\xA6y", 2), "\xE2\x80\xA6y");
  EXPECT_EQ(foundation::lastCharacters("", 3), "");
}
