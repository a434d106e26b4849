#include "macsim/updates/version.h"

#include <gtest/gtest.h>

namespace macsim::updates {
namespace {

TEST(Version, ParsesOneToThreeComponentsWithMissingOnesZero) {
  static const struct {
    const char* text;
    std::optional<Version> expected;
  } cases[] = {
      {"1.0.0", Version{1, 0, 0}},
      {"10.5", Version{10, 5, 0}},
      {"7", Version{7, 0, 0}},
      {"1.02.3", Version{1, 2, 3}},
      {"18446744073709551615", Version{18446744073709551615ull, 0, 0}},
      {"", std::nullopt},
      {"1.0.0.1", std::nullopt},
      {"1..2", std::nullopt},
      {".1", std::nullopt},
      {"1.", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1.0b1", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseVersion(c.text), c.expected) << '"' << c.text << '"';
}

TEST(Version, ComparesNumericallyComponentByComponent) {
  static const struct {
    const char* a;
    const char* b;
    std::optional<int> expected;
  } cases[] = {
      {"1.10", "1.9", 1},  // not as text
      {"1.0", "1.0.0", 0},
      {"2", "10", -1},
      {"1.0.1", "1.0.0", 1},
      {"1.0.0", "1.0.1", -1},
      {"1.0.0", "1.x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = compareVersions(c.a, c.b);
    if (result) result = *result < 0 ? -1 : (*result > 0 ? 1 : 0);
    EXPECT_EQ(result, c.expected) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace macsim::updates
