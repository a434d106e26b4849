#include "macsim/sandbox/system_version.h"

#include <gtest/gtest.h>

#include <map>

#include "macsim/bundle/plist.h"

namespace macsim {
namespace {

TEST(MacsimSystemVersion, TakesTheVersionsMacOSHasHad) {
  static const struct {
    const char* text;
    const char* build;
  } accepted[] = {
      {"15.0", "24A100"},   {"14.6.1", "23G101"}, {"27.3", "26D100"},
      {"11.0", "20A100"},   {"10.15.7", "19H100"}, {"26.0.1", "25A101"},
  };
  for (const auto& c : accepted) {
    const auto version = parseOsVersion(c.text);
    ASSERT_TRUE(version) << c.text;
    EXPECT_EQ(version->text, c.text);
    EXPECT_EQ(productBuildVersion(*version), c.build) << c.text;
  }
  for (const char* text : {"", "15", "15.", ".0", "15.0.", "15.0.0.1", "015.0", "15.01", "-15.0",
                           "15.0a", "16.0", "25.1", "9.0", "10.11", "10.16", "100.0", "15.26",
                           "15.0.100", " 15.0", "15,0"})
    EXPECT_FALSE(parseOsVersion(text)) << text;
}

TEST(MacsimSystemVersion, PlistReadsAsMacOSWritesIt) {
  const std::string text = systemVersionPlist(*parseOsVersion("14.6.1"));
  EXPECT_NE(text.find("<plist version=\"1.0\">"), std::string::npos) << text;
  const auto plist = bundle::parsePlist(text);
  ASSERT_TRUE(plist) << plist.error();
  ASSERT_EQ(plist->type, bundle::PlistValue::Type::Dict);
  std::map<std::string, std::string> values;
  for (std::size_t i = 0; i < plist->keys.size(); ++i) {
    EXPECT_EQ(plist->items[i].type, bundle::PlistValue::Type::String) << plist->keys[i];
    values[plist->keys[i]] = plist->items[i].text;
  }
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"ProductBuildVersion", "23G101"},
                                                        {"ProductName", "macOS"},
                                                        {"ProductUserVisibleVersion", "14.6.1"},
                                                        {"ProductVersion", "14.6.1"}}));
}

}  // namespace
}  // namespace macsim
