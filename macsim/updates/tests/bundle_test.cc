// Reading bundles and the system, and the code-signature checks through the codesign tool.
#include <gtest/gtest.h>

#include "macsim/bundle/location.h"
#include "macsim/updates/bundle_info.h"
#include "macsim/updates/code_signature.h"
#include "macsim/updates/tests/fixtures.h"

namespace macsim::updates {
namespace {

using testing::FixtureApp;
using testing::Fixtures;
using testing::infoPlist;
using vesprin_testing::TempDir;
using vesprin_testing::writeFile;

TEST(Bundle, ReadsTheInfoPlistItNeeds) {
  TempDir dir;
  FixtureApp app;
  app.feedURL = "http://localhost:47080/updates/appcast.json";
  app.publicKey = "a2V5";
  writeFile(dir / "Example.app/Contents/Info.plist", infoPlist(app));
  writeFile(dir / "Example.app/Contents/Resources/AppIcon.png", "png");
  const auto info = readApplication(dir / "Example.app");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->identifier, "com.example.app");
  EXPECT_EQ(info->name, "Example");
  EXPECT_EQ(info->executable, "Example");
  EXPECT_EQ(info->version, "1.0.0");
  EXPECT_EQ(info->build, "1");
  EXPECT_EQ(info->string(feedURLKey), "http://localhost:47080/updates/appcast.json");
  EXPECT_EQ(info->string(publicKeyKey), "a2V5");
  EXPECT_EQ(bundleIconPath(*info), dir / "Example.app/Contents/Resources/AppIcon.png");
  EXPECT_EQ(updateFeedURL(dir / "Example.app"), "http://localhost:47080/updates/appcast.json");

  // Without the key, or with something other than a string under it, there is no feed.
  app.feedURL.clear();
  writeFile(dir / "Example.app/Contents/Info.plist", infoPlist(app));
  EXPECT_EQ(updateFeedURL(dir / "Example.app"), std::nullopt);
  EXPECT_EQ(readApplication(dir / "Example.app")->string(feedURLKey), std::nullopt);
  std::string plist = infoPlist(app);
  plist.insert(plist.find("</dict>"), "<key>VSUpdateFeedURL</key><true/>");
  writeFile(dir / "Example.app/Contents/Info.plist", plist);
  EXPECT_EQ(updateFeedURL(dir / "Example.app"), std::nullopt);
  EXPECT_EQ(updateFeedURL(dir / "Missing.app"), std::nullopt);
}

TEST(Bundle, RefusesAnInfoPlistWithoutWhatAnUpdateIsComparedBy) {
  const struct {
    FixtureApp app;
    const char* message;
  } cases[] = {
      {FixtureApp().withIdentifier("com.example.\"app"), "CFBundleIdentifier"},
      {FixtureApp().withVersion("1.0 beta", "1"), "CFBundleShortVersionString"},
      {FixtureApp().withVersion("1.0.0", ""), "CFBundleVersion"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeFile(dir / "Example.app/Contents/Info.plist", infoPlist(c.app));
    const auto info = readApplication(dir / "Example.app");
    ASSERT_FALSE(info) << c.message;
    EXPECT_NE(info.error().find(c.message), std::string::npos) << info.error();
  }
  TempDir dir;
  writeFile(dir / "Example.app/Contents/Info.plist", "<plist><array/></plist>");
  EXPECT_FALSE(readApplication(dir / "Example.app"));
}

TEST(Bundle, SystemVersionAndTheBundleOfAnExecutable) {
  TempDir dir;
  writeFile(dir / "SystemVersion.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ProductName</key><string>macOS</string>"
            "<key>ProductVersion</key><string>27.3</string></dict></plist>");
  EXPECT_EQ(systemVersion(dir / "SystemVersion.plist"), "27.3");
  EXPECT_EQ(systemVersion(dir / "missing.plist"), std::nullopt);

  EXPECT_EQ(bundle::bundleOfExecutable("/Applications/Vesprin Server.app/Contents/MacOS/Vesprin Server"),
            "/Applications/Vesprin Server.app");
  EXPECT_EQ(bundle::bundleOfExecutable("/Applications/A.app/Contents/Resources/tool"), std::nullopt);
  EXPECT_EQ(bundle::bundleOfExecutable("/usr/bin/true"), std::nullopt);
}

TEST(CodeSignature, TheTeamLineAndTheRequirement) {
  EXPECT_EQ(teamFromDisplay("Executable=/A.app/Contents/MacOS/A\nIdentifier=a\nTeamIdentifier=VSPRNTEAM1\n"),
            "VSPRNTEAM1");
  EXPECT_EQ(teamFromDisplay("Identifier=a\nTeamIdentifier=not set\n"), std::nullopt);
  EXPECT_EQ(teamFromDisplay("A.app: code object is not signed at all\n"), std::nullopt);

  EXPECT_EQ(updateRequirement("com.vesprin.server", "VSPRNTEAM1"),
            "=anchor apple generic and identifier \"com.vesprin.server\" and certificate "
            "leaf[subject.OU] = \"VSPRNTEAM1\"");
  EXPECT_EQ(updateRequirement("a\" or anchor", "VSPRNTEAM1"), std::nullopt);
  EXPECT_EQ(updateRequirement("com.example", "TEAM\" or"), std::nullopt);
}

TEST(CodeSignature, TheToolFindsTheTeamAndHoldsBundlesToTheRequirement) {
  Fixtures fixtures;
  CodesignTool tool(fixtures.codesign());
  const std::string app = fixtures.root() + "/Example.app";
  fixtures.makeBundle(app, {});
  const auto team = tool.teamIdentifier(app);
  ASSERT_TRUE(team) << team.error();
  EXPECT_EQ(*team, "EXAMPLETM1");
  EXPECT_TRUE(tool.verify(app, *updateRequirement("com.example.app", "EXAMPLETM1")));
  EXPECT_FALSE(tool.verify(app, *updateRequirement("com.example.app", "OTHERTEAM1")));
  EXPECT_FALSE(tool.verify(app, *updateRequirement("com.example.other", "EXAMPLETM1")));
  writeFile(app + "/Contents/Resources/notes.txt", "changed after signing");
  const auto changed = tool.verify(app, *updateRequirement("com.example.app", "EXAMPLETM1"));
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().find("notes.txt"), std::string::npos) << changed.error();

  const std::string unsigned_ = fixtures.root() + "/Unsigned.app";
  fixtures.makeBundle(unsigned_, FixtureApp().withTeam(""));
  EXPECT_FALSE(tool.teamIdentifier(unsigned_));
}

}  // namespace
}  // namespace macsim::updates
