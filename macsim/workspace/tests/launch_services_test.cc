#include "macsim/workspace/launch_services.h"

#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "macsim/workspace/channel.h"
#include "macsim/workspace/tests/fixture.h"
#include "macsim/workspace/url.h"

namespace macsim::workspace {
namespace {

using testing::LaunchServicesFixture;
using vesprin_testing::readFile;
using vesprin_testing::writeFile;

class LaunchServicesTest : public LaunchServicesFixture {
 protected:
  LaunchServices services{context, launcher};
};

TEST_F(LaunchServicesTest, ASchemeGoesToItsApplicationLaunchedOnceThenToTheRunningInstance) {
  makeApp("Other", "com.example.other", {"other"});
  const std::string app = makeApp("Vesprin Server", "com.vesprin.server", {"Vesprin-Server"});
  const std::string first = "vesprin-server://pair?origin=http%3A%2F%2Flocalhost%3A47080&code=ABCD-EFGH";
  const auto opened = services.openURL(first);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->identifier, "com.vesprin.server");
  ASSERT_TRUE(opened->launched);
  EXPECT_TRUE(receiverLogged("url " + first));
  ASSERT_EQ(launcher.requests.size(), 1u);
  EXPECT_EQ(launcher.requests[0].program, app + "/Contents/MacOS/Vesprin Server");
  EXPECT_TRUE(launcher.requests[0].arguments.empty());

  const auto again = services.openURL("VESPRIN-SERVER://pair?code=2");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(again->launched);
  EXPECT_EQ(again->receiver, opened->launched);
  EXPECT_TRUE(receiverLogged("url VESPRIN-SERVER://pair?code=2"));
  EXPECT_EQ(linesStarting("started").size(), 1u);
  EXPECT_EQ(launcher.requests.size(), 1u);
}

TEST_F(LaunchServicesTest, ARunningInstanceWinsWhereverItsBundleLies) {
  makeApp("Installed", "com.example.installed", {"vesprin-server"});
  const std::string downloaded = makeApp("Vesprin Server", "com.vesprin.server", {"vesprin-server"}, "Downloads");
  LaunchRequest request;
  request.program = downloaded + "/Contents/MacOS/Vesprin Server";
  request.environment = context.environment;
  ASSERT_TRUE(launcher.launch(request).ok());
  ASSERT_TRUE(vesprin_testing::eventually([&] {
    return probeChannel(context.runtimeDirectory + "/macsim-launchservices/com.vesprin.server.sock").state ==
           Probe::State::Live;
  }));
  const auto opened = services.openURL("vesprin-server://pair");
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->identifier, "com.vesprin.server");
  EXPECT_FALSE(opened->launched);
  EXPECT_TRUE(receiverLogged("url vesprin-server://pair"));
  EXPECT_EQ(launcher.requests.size(), 1u);  // only the test's own start
}

TEST_F(LaunchServicesTest, RefusesWhatNothingOpens) {
  makeApp("Vesprin Server", "com.vesprin.server", {"vesprin-server"});
  static const char* urls[] = {"unknown-scheme://x", "not a url", "http:no-host", "file://elsewhere/x"};
  for (const char* url : urls) {
    const auto opened = services.openURL(url);
    ASSERT_FALSE(opened.ok()) << url;
    EXPECT_EQ(opened.error(), noApplicationMessage(url));
  }
  EXPECT_EQ(noApplicationMessage("unknown-scheme://x").rfind("No application knows how to open URL unknown-scheme://x (", 0), 0u);
  EXPECT_TRUE(launcher.requests.empty());
}

TEST_F(LaunchServicesTest, AnApplicationThatQuitsBeforeReceivingIsAFailureNotAWait) {
  const std::string app = makeApp("Quitter", "com.example.quitter", {"quit"});
  std::filesystem::copy_file("/bin/true", app + "/Contents/MacOS/Quitter",
                             std::filesystem::copy_options::overwrite_existing);
  const auto opened = services.openURL("quit:now");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "The application " + app + " quit before it could open the request.");
}

TEST_F(LaunchServicesTest, WebURLsAreRecordedAndGoToTheBrowserWhenOneIsSet) {
  const std::string url = "http://localhost:47080/app?settings=vesprin-server";
  const auto recorded = services.openURL(url);
  ASSERT_TRUE(recorded.ok()) << recorded.error();
  EXPECT_TRUE(launcher.requests.empty());

  const std::string browser = dir / "browser.sh";
  writeFile(browser, "#!/bin/sh\necho \"$@\" >> " + dir / "browsed" + "\n", 0755);
  writeFile(dir / "home/browser-setting", browser + "\n");
  ASSERT_TRUE(services.openURL("https://example.com/a?b=c").ok());
  EXPECT_TRUE(vesprin_testing::eventually([&] { return readFile(dir / "browsed") == "https://example.com/a?b=c\n"; }));
  EXPECT_EQ(readFile(openedURLsLog(context)), url + "\nhttps://example.com/a?b=c\n");

  writeFile(dir / "home/browser-setting", dir / "no-such-browser");
  EXPECT_FALSE(services.openURL(url).ok());
}

TEST_F(LaunchServicesTest, OpensAnApplicationOnceAndActivatesItAfterwardsUnlessANewInstanceIsAsked) {
  const std::string app = makeApp("Vesprin Server", "com.vesprin.server", {"vesprin-server"});
  LaunchOptions options;
  options.arguments = {"--pair", "two words"};
  const auto first = services.openApplication(app, options);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->launched);
  EXPECT_TRUE(receiverLogged("started " + std::to_string(*first->launched) + " --pair two words"));
  ASSERT_TRUE(vesprin_testing::eventually([&] {
    return probeChannel(context.runtimeDirectory + "/macsim-launchservices/com.vesprin.server.sock").state ==
           Probe::State::Live;
  }));

  const auto second = services.openApplication(app);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(second->launched);
  EXPECT_TRUE(receiverLogged("activate"));

  LaunchOptions fresh;
  fresh.newInstance = true;
  const auto third = services.openApplication(app, fresh);
  ASSERT_TRUE(third.ok()) << third.error();
  ASSERT_TRUE(third->launched);
  EXPECT_TRUE(receiverLogged("second " + std::to_string(*third->launched)));
  EXPECT_EQ(launcher.requests.size(), 2u);

  std::filesystem::remove(app + "/Contents/MacOS/Vesprin Server");
  const std::string broken = makeApp("Broken", "com.example.broken");
  std::filesystem::remove(broken + "/Contents/MacOS/Broken");
  const auto missing = services.openApplication(broken);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "The application " + broken + " cannot be opened because its executable is missing.");
}

TEST_F(LaunchServicesTest, FilesGoToTheirDefaultApplications) {
  makeApp("Console", consoleIdentifier, {}, "System");
  makeApp("TextEdit", textEditIdentifier, {}, "System");
  makeApp("Finder", finderIdentifier, {}, "System");
  const std::string helper = makeApp("Vesprin Server Helper", "com.vesprin.server.helper", {}, "Library");
  writeFile(dir / "logs/supervisor.log", "{\"event\":\"started\"}\n");
  writeFile(dir / "notes/README", "plain text\n");
  writeFile(dir / "notes/binary", std::string("\x7f" "ELF\0\0", 6));
  writeFile(dir / "notes/photo.xyz", "text in an unknown type");

  static const struct {
    const char* relative;
    const char* receivedAs;  // the log line's prefix: "url" for a URL handed over
  } opened[] = {
      {"../logs/supervisor.log", "url"}, {"../notes/README", "url"}, {"../notes", "url"},
  };
  for (const auto& c : opened) {
    const auto result = services.openFile(c.relative);
    ASSERT_TRUE(result.ok()) << c.relative << ": " << result.error();
    EXPECT_TRUE(receiverLogged(std::string(c.receivedAs) + " " + fileURLOf(services.absolute(c.relative)))) << c.relative;
  }
  EXPECT_EQ(launcher.requests.size(), 3u);  // Console, TextEdit, Finder: one each
  EXPECT_NE(launcher.requests[0].program.find("/Console.app/"), std::string::npos);

  const auto bundle = services.openFile(helper);
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  EXPECT_TRUE(bundle->launched);

  for (const std::string& path : {dir / "notes/binary", dir / "notes/photo.xyz"}) {
    const auto refused = services.openFile(path);
    ASSERT_FALSE(refused.ok()) << path;
    EXPECT_EQ(refused.error(), noApplicationMessage(fileURLOf(path)));
  }
  const auto missing = services.openFile(dir / "nothing.log");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "The file " + dir / "nothing.log" + " does not exist.");
  EXPECT_TRUE(services.openURL(fileURLOf(dir / "logs/supervisor.log")).ok());
}

TEST_F(LaunchServicesTest, RevealsInTheFinderAndMovesToTheTrash) {
  makeApp("Finder", finderIdentifier, {}, "System");
  writeFile(dir / "Library/Vesprin Server Helper.app/Contents/Info.plist", "x");
  const std::string helper = dir / "Library/Vesprin Server Helper.app";
  ASSERT_TRUE(services.reveal({helper}).ok());
  EXPECT_TRUE(receiverLogged("op " + foundation::Json{{"op", "reveal"}, {"paths", {helper}}}.dump()));
  const auto missing = services.reveal({dir / "missing"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "The file " + dir / "missing" + " does not exist.");

  writeFile(dir / "home/.Trash/Vesprin Server.app/x", "old");
  writeFile(dir / "Applications/Vesprin Server.app/x", "new");
  const auto trashed = services.moveToTrash(dir / "Applications/Vesprin Server.app");
  ASSERT_TRUE(trashed.ok()) << trashed.error();
  EXPECT_EQ(*trashed, dir / "home/.Trash/Vesprin Server 2.app");
}

TEST_F(LaunchServicesTest, FindsApplicationsByNameOrIdentifierWithoutRegardToCase) {
  const std::string app = makeApp("System Settings", systemSettingsIdentifier, {"x-apple.systempreferences"}, "System");
  static const char* names[] = {"System Settings", "system settings.app", "SYSTEM SETTINGS"};
  for (const char* name : names) {
    const auto found = services.applicationNamed(name);
    ASSERT_TRUE(found.ok()) << name;
    EXPECT_EQ(found->path, app);
  }
  EXPECT_TRUE(services.applicationNamed(app).ok());
  EXPECT_EQ(services.applicationNamed("Settings").error(), "Unable to find application named 'Settings'");
  EXPECT_TRUE(services.applicationWithIdentifier("COM.apple.systempreferences").ok());
  EXPECT_EQ(services.applicationWithIdentifier("com.example.none").error(),
            "Unable to find application with bundle identifier com.example.none");
}

}  // namespace
}  // namespace macsim::workspace
