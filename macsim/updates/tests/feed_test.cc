#include "macsim/updates/feed.h"

#include <gtest/gtest.h>

#include "macsim/updates/signature.h"

namespace macsim::updates {
namespace {

const std::string signature = encodeBase64(std::string(64, 'S'));

std::string item(const std::string& members) {
  return "{\"version\":\"1.0.1\",\"build\":\"2\",\"url\":\"a.tar.gz\",\"length\":10,\"edSignature\":\"" +
         signature + "\"" + members + "}";
}

TEST(Feed, DecodesEveryMemberAndIgnoresUnknownOnes) {
  const auto feed = decodeAppcast(
      "{\"title\":\"ignored\",\"items\":[" +
      item(",\"channel\":\"beta\",\"minimumSystemVersion\":\"13.0\",\"releaseNotes\":\"Fixes.\",\"extra\":[1]") +
      "," + item("") + "]}");
  ASSERT_TRUE(feed) << feed.error();
  ASSERT_EQ(feed->items.size(), 2u);
  const auto& first = feed->items[0];
  EXPECT_EQ(first.version, "1.0.1");
  EXPECT_EQ(first.build, "2");
  EXPECT_EQ(first.channel, "beta");
  EXPECT_EQ(first.url, "a.tar.gz");
  EXPECT_EQ(first.length, 10u);
  EXPECT_EQ(first.signature, std::string(64, 'S'));
  EXPECT_EQ(first.minimumSystemVersion, "13.0");
  EXPECT_EQ(first.releaseNotes, "Fixes.");
  EXPECT_EQ(feed->items[1].channel, std::nullopt);
  EXPECT_EQ(feed->items[1].minimumSystemVersion, std::nullopt);

  // What the build writes reads back the same.
  const auto again = decodeAppcast(encodeAppcast(*feed));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->items, feed->items);
}

TEST(Feed, RefusesTheWholeFeedForOneBadItem) {
  static const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"", "no JSON object"},
      {"[]", "no JSON object"},
      {"{\"items\":{}}", "no \"items\" array"},
      {"{}", "no \"items\" array"},
      {"{\"items\":[" + item("") + ",3]}", "item 2: not an object"},
      {"{\"items\":[{\"build\":\"2\"}]}", "item 1: \"version\" is missing"},
      {"{\"items\":[" + item(",\"version\":1") + "]}", "\"version\" must be a string"},
      {"{\"items\":[" + item(",\"build\":\"2a\"") + "]}", "\"build\" must be one to three numbers"},
      {"{\"items\":[" + item(",\"channel\":null") + "]}", "\"channel\" must be a string"},
      {"{\"items\":[" + item(",\"channel\":\"\"") + "]}", "\"channel\" must not be empty"},
      {"{\"items\":[" + item(",\"url\":\"\"") + "]}", "\"url\" must not be empty"},
      {"{\"items\":[" + item(",\"length\":0") + "]}", "\"length\" must be"},
      {"{\"items\":[" + item(",\"length\":-5") + "]}", "\"length\" must be"},
      {"{\"items\":[" + item(",\"length\":10.5") + "]}", "\"length\" must be"},
      {"{\"items\":[" + item(",\"length\":\"10\"") + "]}", "\"length\" must be"},
      {"{\"items\":[" + item(",\"length\":4294967297") + "]}", "\"length\" must be"},
      {"{\"items\":[" + item(",\"edSignature\":\"" + encodeBase64("short") + "\"") + "]}",
       "\"edSignature\" must be"},
      {"{\"items\":[" + item(",\"edSignature\":\"!!\"") + "]}", "\"edSignature\" must be"},
      {"{\"items\":[" + item(",\"minimumSystemVersion\":\"fifteen\"") + "]}",
       "\"minimumSystemVersion\" must be"},
      {"{\"items\":[" + item(",\"releaseNotes\":5") + "]}", "\"releaseNotes\" must be a string"},
      {"{\"items\":[]}\n" + std::string(maxFeedBytes, ' '), "larger than"},
  };
  for (const auto& c : cases) {
    const auto feed = decodeAppcast(c.text);
    ASSERT_FALSE(feed) << c.text;
    EXPECT_NE(feed.error().find(c.message), std::string::npos) << c.text << " -> " << feed.error();
  }
}

AppcastItem entry(const char* version, const char* build, std::optional<std::string> channel = {},
                  std::optional<std::string> minimum = {}) {
  AppcastItem item;
  item.version = version;
  item.build = build;
  item.channel = std::move(channel);
  item.minimumSystemVersion = std::move(minimum);
  return item;
}

TEST(Feed, OffersTheHighestNewerBuildOnAnAllowedChannelThatRunsHere) {
  SelectionRules rules{"1.0.0", "5", {}, "15.0", std::nullopt};
  static const struct {
    const char* name;
    std::vector<AppcastItem> items;
    std::set<std::string> channels;
    std::optional<std::string> skipped;
    std::optional<std::string> expectedBuild;
  } cases[] = {
      {"equal build", {entry("1.0.0", "5")}, {}, {}, {}},
      {"lower build", {entry("1.0.1", "4")}, {}, {}, {}},
      {"higher build, lower version", {entry("0.9.0", "9")}, {}, {}, {}},
      {"higher build, same version", {entry("1.0.0", "6")}, {}, {}, "6"},
      {"highest of several, in any order", {entry("1.0.1", "6"), entry("1.2.0", "8"), entry("1.1.0", "7")}, {}, {}, "8"},
      {"beta not allowed", {entry("1.1.0", "7", "beta")}, {}, {}, {}},
      {"beta allowed", {entry("1.0.1", "6"), entry("1.1.0", "7", "beta")}, {"beta"}, {}, "7"},
      {"other channel", {entry("1.1.0", "7", "nightly")}, {"beta"}, {}, {}},
      {"needs a newer system", {entry("1.1.0", "7", {}, "27.3"), entry("1.0.1", "6", {}, "15.0")}, {}, {}, "6"},
      {"skipped up to its build", {entry("1.0.1", "6"), entry("1.0.2", "7")}, {}, "7", {}},
      {"newer than the skipped one", {entry("1.0.1", "6"), entry("1.0.2", "7")}, {}, "6", "7"},
  };
  for (const auto& c : cases) {
    rules.allowedChannels = c.channels;
    rules.skippedBuild = c.skipped;
    const auto best = bestItem(Appcast{c.items}, rules);
    EXPECT_EQ(best ? std::optional<std::string>(best->build) : std::nullopt, c.expectedBuild) << c.name;
  }

  // An unknown system version runs only what names no minimum.
  rules = SelectionRules{"1.0.0", "5", {}, std::nullopt, std::nullopt};
  EXPECT_FALSE(bestItem(Appcast{{entry("1.1.0", "7", {}, "10.0")}}, rules));
  EXPECT_TRUE(bestItem(Appcast{{entry("1.1.0", "7")}}, rules));
}

}  // namespace
}  // namespace macsim::updates
