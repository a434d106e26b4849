#include "macsim/workspace/workspace.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "foundation/testing/testing.h"
#include "macsim/workspace/launch_services.h"

namespace macsim::workspace {
namespace {

using vesprin_testing::readFile;
using vesprin_testing::writeFile;

// This process acts as a user whose home and runtime directory lie in `dir`.
void actAsAUserIn(const vesprin_testing::TempDir& dir) {
  ::mkdir((dir / "home").c_str(), 0755);
  ::mkdir((dir / "run").c_str(), 0700);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
}

// The calls act in the caller's own environment, read at each call.
TEST(Workspace, CallsActForTheCallersHomeAndRuntimeDirectory) {
  vesprin_testing::TempDir dir{"macsim-workspace-calls"};
  actAsAUserIn(dir);

  ASSERT_TRUE(openURL("https://example.com/pair").ok());
  EXPECT_EQ(readFile(dir / "home/Library/Logs/macsim-opened-urls.log"), "https://example.com/pair\n");
  const auto unknown = openURL("nobody-declares-this://x");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), noApplicationMessage("nobody-declares-this://x"));
  EXPECT_FALSE(openFile(dir / "missing.txt").ok());

  writeFile(dir / "old.txt", "x");
  const auto trashed = moveToTrash(dir / "old.txt");
  ASSERT_TRUE(trashed.ok()) << trashed.error();
  EXPECT_EQ(*trashed, dir / "home/.Trash/old.txt");
}

// A relaunch that carries URLs: a new instance with its arguments, and the URLs at that instance,
// in order.
TEST(Workspace, URLsGoToTheApplicationOpenedForThem) {
  vesprin_testing::TempDir dir{"macsim-workspace-urls"};
  actAsAUserIn(dir);
  ::setenv("MACSIM_RECEIVER_LOG", (dir / "receiver.log").c_str(), 1);
  const std::string bundle = dir / "Apps/Receiver.app";
  writeFile(bundle + "/Contents/Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
            "<string>com.example.receiver</string><key>CFBundleExecutable</key><string>receiver</string></dict></plist>");
  writeFile(bundle + "/Contents/MacOS/receiver", readFile(MACSIM_URL_RECEIVER), 0755);

  const auto opened = openURLsWithApplication({"a-scheme://one", "a-scheme://two"}, bundle, {"--pair"}, true);
  ASSERT_TRUE(opened.ok()) << opened.error();
  ASSERT_TRUE(vesprin_testing::eventually([&] {
    return readFile(dir / "receiver.log").find("url a-scheme://two\n") != std::string::npos;
  }));
  const std::string log = readFile(dir / "receiver.log");
  EXPECT_EQ(log.substr(0, 8), "started ");
  EXPECT_NE(log.find(" --pair\nurl a-scheme://one\nurl a-scheme://two\n"), std::string::npos) << log;
  const pid_t receiver = std::stoi(log.substr(8));
  ::kill(receiver, SIGTERM);

  EXPECT_FALSE(openURLsWithApplication({"a-scheme://x"}, dir / "Apps/Missing.app", {}, true).ok());
  ::unsetenv("MACSIM_RECEIVER_LOG");
}

TEST(Workspace, TheIconFileOfABundleWhenItIsThere) {
  vesprin_testing::TempDir dir{"macsim-workspace-icons"};
  const auto bundle = [&](const std::string& name, const std::string& icon) {
    writeFile(dir / (name + "/Contents/Info.plist"),
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>a.b</string>"
              "<key>CFBundleIconFile</key><string>" + icon + "</string></dict></plist>");
    return dir / name;
  };
  const std::string shipped = bundle("Vesprin Server.app", "AppIcon.png");
  writeFile(shipped + "/Contents/Resources/AppIcon.png", "png");
  const std::string icns = bundle("Other.app", "AppIcon");
  writeFile(icns + "/Contents/Resources/AppIcon.icns", "icns");
  const std::string missing = bundle("Missing.app", "Gone.png");
  writeFile(dir / "plain/Contents/Info.plist", "x");

  EXPECT_EQ(fileIconPath(shipped), shipped + "/Contents/Resources/AppIcon.png");
  EXPECT_EQ(fileIconPath(icns + "/"), icns + "/Contents/Resources/AppIcon.icns");
  EXPECT_EQ(fileIconPath(missing), std::nullopt);
  EXPECT_EQ(fileIconPath(dir / "plain"), std::nullopt);
  EXPECT_EQ(fileIconPath(shipped + "/Contents/Resources/AppIcon.png"), std::nullopt);
}

}  // namespace
}  // namespace macsim::workspace
