#include "macsim/sandbox/system_version.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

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
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(text.c_str(), pugi::parse_default | pugi::parse_doctype)) << text;
  const pugi::xml_node dict = document.child("plist").child("dict");
  ASSERT_TRUE(dict);
  EXPECT_STREQ(document.child("plist").attribute("version").value(), "1.0");
  std::map<std::string, std::string> values;
  for (pugi::xml_node key = dict.child("key"); key; key = key.next_sibling("key")) {
    const pugi::xml_node value = key.next_sibling();
    EXPECT_STREQ(value.name(), "string") << key.text().get();
    values[key.text().get()] = value.text().get();
  }
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"ProductBuildVersion", "23G101"},
                                                        {"ProductName", "macOS"},
                                                        {"ProductUserVisibleVersion", "14.6.1"},
                                                        {"ProductVersion", "14.6.1"}}));
}

}  // namespace
}  // namespace macsim
