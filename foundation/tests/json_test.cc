#include "foundation/json.h"

#include <gtest/gtest.h>

using foundation::Json;

TEST(CompactJSON, SortsKeysEscapesSlashesAndEndsWithOneLineFeed) {
  Json object = {{"source", "launcher"}, {"event", "installing"}, {"from", "/Applications/A b.app"}};
  EXPECT_EQ(foundation::jsonLine(object),
            "{\"event\":\"installing\",\"from\":\"\\/Applications\\/A b.app\",\"source\":\"launcher\"}\n");
}

TEST(CompactJSON, EscapesQuotesAndLineBreaksAndKeepsUTF8) {
  Json object = {{"k/ey", "a\"b\nc\xE2\x80\xA6"}, {"ok", false}};
  EXPECT_EQ(foundation::compactJSON(object), "{\"k\\/ey\":\"a\\\"b\\nc\xE2\x80\xA6\",\"ok\":false}");
}

TEST(CompactJSON, InvalidUTF8IsAFailureNotAnException) {
  EXPECT_FALSE(foundation::compactJSON(Json{{"detail", "\xFF"}}));
}

TEST(ParseObject, OnlyObjectsDecode) {
  EXPECT_TRUE(foundation::parseObject("{\"a\":1}"));
  for (const char* text : {"", "[1]", "\"x\"", "{", "{\"a\":1} trailing", "null"})
    EXPECT_FALSE(foundation::parseObject(text)) << text;
}

TEST(Members, TypeMustMatch) {
  const Json object = {{"s", "text"}, {"b", true}, {"n", 3}};
  EXPECT_EQ(foundation::stringMember(object, "s"), "text");
  EXPECT_FALSE(foundation::stringMember(object, "n"));
  EXPECT_FALSE(foundation::stringMember(object, "missing"));
  EXPECT_EQ(foundation::boolMember(object, "b"), true);
  EXPECT_FALSE(foundation::boolMember(object, "s"));
}
