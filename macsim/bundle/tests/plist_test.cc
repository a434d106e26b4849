#include "macsim/bundle/plist.h"

#include <gtest/gtest.h>

namespace macsim::bundle {
namespace {

TEST(PlistTest, DeepNestingIsRefusedNotRecursedInto) {
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "<array>";
  for (int i = 0; i < 10000; ++i) deep += "</array>";
  const auto result = parsePlist("<plist>" + deep + "</plist>");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("nested too deeply"), std::string::npos) << result.error();
}

}  // namespace
}  // namespace macsim::bundle
