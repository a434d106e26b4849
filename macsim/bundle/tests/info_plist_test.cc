#include "macsim/bundle/info_plist.h"

#include <gtest/gtest.h>

namespace macsim::bundle {
namespace {

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
}

TEST(BundleInfo, DecodesTheKeysLaunchServicesActsOn) {
  const auto info = decodeBundleInfo(
      plist("<key>CFBundleIdentifier</key><string>com.vesprin.server</string>"
            "<key>CFBundleExecutable</key><string>Vesprin Server</string>"
            "<key>CFBundleIconFile</key><string>AppIcon</string>"
            "<key>CFBundleURLTypes</key><array>"
            "  <dict><key>CFBundleURLSchemes</key><array><string>Vesprin-Server</string></array></dict>"
            "  <string>not a dict</string>"
            "  <dict><key>CFBundleURLSchemes</key><string>not an array</string></dict>"
            "  <dict><key>CFBundleURLSchemes</key><array><string>second</string><integer>3</integer></array></dict>"
            "</array>"),
      "/Applications/Vesprin Server.app/");
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->path, "/Applications/Vesprin Server.app");
  EXPECT_EQ(info->name, "Vesprin Server");  // no CFBundleName: the directory's
  EXPECT_EQ(info->executablePath(), "/Applications/Vesprin Server.app/Contents/MacOS/Vesprin Server");
  EXPECT_EQ(info->urlSchemes, (std::vector<std::string>{"vesprin-server", "second"}));
  EXPECT_TRUE(info->declaresScheme("VESPRIN-server"));
  EXPECT_FALSE(info->declaresScheme("vesprin"));
  EXPECT_EQ(iconPathOf(*info), "/Applications/Vesprin Server.app/Contents/Resources/AppIcon.icns");
}

TEST(BundleInfo, RefusesWhatIsNoBundleDescription) {
  const char* cases[] = {
      "not xml",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleName</key><string>X</string></dict></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><integer>1</integer></dict></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string></string></dict></plist>",
  };
  for (const char* text : cases) EXPECT_FALSE(decodeBundleInfo(text, "/A.app").ok()) << text;
}

TEST(BundleInfo, IconAndExecutableNamesStayInsideTheBundle) {
  static const struct {
    const char* icon;
    std::optional<std::string> path;
  } cases[] = {
      {"AppIcon.png", "/A.app/Contents/Resources/AppIcon.png"},
      {"Icon", "/A.app/Contents/Resources/Icon.icns"},
      {".hidden", "/A.app/Contents/Resources/.hidden.icns"},
      {"../../x.png", std::nullopt},
      {"sub/x.png", std::nullopt},
      {"..", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    BundleInfo info;
    info.path = "/A.app";
    info.iconFile = c.icon;
    EXPECT_EQ(iconPathOf(info), c.path) << c.icon;
    info.executable = c.icon;
    EXPECT_EQ(info.executablePath().has_value(), c.path.has_value()) << c.icon;
  }
}

}  // namespace
}  // namespace macsim::bundle
