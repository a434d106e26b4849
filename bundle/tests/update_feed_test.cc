// The feed this build tree put into the simulated Mac's image, checked with the updater's own
// steps against the bundle the build made: what an installed copy of it would download, and
// what it does when the image's hosted service serves it.
#include <sys/stat.h>

#include <QProcess>

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/file_io.h"
#include "foundation/json.h"
#include "foundation/process.h"
#include "foundation/testing/testing.h"
#include "macsim/updates/bundle_info.h"
#include "macsim/updates/feed.h"
#include "macsim/updates/prepare.h"
#include "macsim/updates/signature.h"
#include "macsim/updates/tests/fakes.h"
#include "macsim/updates/updater.h"

namespace macsim::updates {
namespace {

using vesprin_testing::TempDir;

// A codesign that trusts this build tree's signing key, as the simulated Mac does.
std::string trustingCodesign(const TempDir& dir) {
  const std::string codesign = dir / "codesign";
  vesprin_testing::writeFile(
      codesign, "#!/bin/sh\nexec '" MACSIM_CODESIGN "' --anchors '" MACSIM_SIGNING_DIR "' \"$@\"\n", 0755);
  return codesign;
}

TEST(BuiltFeed, OffersTheNewerBuildAndItPassesEveryCheck) {
  const auto running = readApplication(VESPRIN_APP_BUNDLE);
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(running->string(feedURLKey), "http://localhost:47080/updates/appcast.json");
  ASSERT_TRUE(running->string(publicKeyKey));
  const auto key = decodePublicKey(*running->string(publicKeyKey));
  ASSERT_TRUE(key) << *running->string(publicKeyKey);

  const auto text = foundation::readFileFollowing(VESPRIN_UPDATES_DIR "/appcast.json", maxFeedBytes);
  ASSERT_TRUE(text);
  const auto feed = decodeAppcast(*text);
  ASSERT_TRUE(feed) << feed.error();
  SelectionRules rules;
  rules.runningVersion = running->version;
  rules.runningBuild = running->build;
  rules.systemVersion = "15.0";
  const auto item = bestItem(*feed, rules);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->version, VESPRIN_NEWER_VERSION);
  EXPECT_EQ(item->build, VESPRIN_NEWER_BUILD);
  EXPECT_EQ(item->channel, std::nullopt);
  const std::string archive = std::string(VESPRIN_UPDATES_DIR) + "/" + item->url;
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0) << archive;
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), item->length);

  TempDir dir;
  CodesignTool tool(trustingCodesign(dir));
  PrepareRequest request;
  request.archivePath = archive;
  request.stagingDirectory = dir.path();
  request.item = *item;
  request.running = *running;
  request.publicKey = *key;
  request.codeSignature = &tool;
  const auto bundle = prepareUpdate(request);
  ASSERT_TRUE(bundle) << bundle.error();
  const auto newer = readApplication(*bundle);
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->identifier, "com.vesprin.server");
  EXPECT_EQ(newer->string(publicKeyKey), running->string(publicKeyKey));
}

TEST(BuiltFeed, TheHostedServiceDeliversItAndACopyOfTheBundleUpdatesItself) {
  TempDir dir;
  const std::string app = dir / "Applications/Vesprin Server.app";
  std::filesystem::create_directories(dir / "Applications");
  ASSERT_EQ(std::system(("cp -a '" VESPRIN_APP_BUNDLE "' '" + app + "'").c_str()), 0);

  QProcess service;
  service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  service.start(MACSIM_ROOT "/usr/libexec/macsim/hosted-service",
                {"--listen", "127.0.0.1:0", "--state", QString::fromStdString(dir / "hosted-state")});
  ASSERT_TRUE(service.waitForStarted());
  ASSERT_TRUE(testing::waitFor([&] { return service.canReadLine(); }, 20000));
  const std::string origin = service.readLine().trimmed().toStdString();
  ASSERT_EQ(origin.rfind("http://127.0.0.1:", 0), 0u) << origin;

  // The copy asks this service instead of the simulated Mac's own address.
  const std::string plist = app + "/Contents/Info.plist";
  std::string text = vesprin_testing::readFile(plist);
  const std::string feed = "http://localhost:47080/updates/appcast.json";
  ASSERT_NE(text.find(feed), std::string::npos);
  text.replace(text.find(feed), feed.size(), origin + "/updates/appcast.json");
  vesprin_testing::writeFile(plist, text);
  vesprin_testing::writeFile(dir / "SystemVersion.plist",
                             "<plist version=\"1.0\"><dict><key>ProductVersion</key><string>15.0</string></dict></plist>");

  testing::FakeDriver driver;
  testing::FakeDelegate delegate;
  auto relauncher = std::make_shared<testing::FakeRelauncher>();
  int terminated = 0;
  UpdaterOptions options;
  options.bundlePath = app;
  options.systemVersionPlist = dir / "SystemVersion.plist";
  options.settingsPath = dir / "settings.json";
  options.codeSignature = std::make_shared<CodesignTool>(trustingCodesign(dir));
  options.relauncher = relauncher;
  options.userDriver = &driver;
  options.terminate = [&] { ++terminated; };
  StandardUpdaterController controller(&delegate, options);
  controller.checkForUpdates();
  EXPECT_TRUE(testing::waitFor([&] { return terminated > 0 || (!driver.events.empty() && driver.events.back() == "error"); }, 60000))
      << ::testing::PrintToString(driver.events);
  service.terminate();
  service.waitForFinished();
  ASSERT_EQ(terminated, 1) << driver.error;

  const auto installed = readApplication(app);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->version, VESPRIN_NEWER_VERSION);
  EXPECT_EQ(installed->build, VESPRIN_NEWER_BUILD);
  EXPECT_EQ(relauncher->launched, std::vector<std::string>{app + "/Contents/MacOS/Vesprin Server"});
}

// The build's seal as macOS's codesign makes it: the supervisor in Contents/MacOS is nested code
// (its own signature, which launchd checks, recorded by the application's seal); the helper
// bundle in Contents/Resources/payload is a resource of that seal, and carries its own valid
// signature into the place the payload installs it.
TEST(BuiltBundle, TheSupervisorIsNestedCodeTheHelperAResourceWithItsOwnSignature) {
  TempDir dir;
  const std::string codesign = trustingCodesign(dir);
  const std::string app = VESPRIN_APP_BUNDLE;
  const std::string team = VESPRIN_TEAM_IDENTIFIER;
  auto verifies = [&](const std::string& path, const std::string& identifier) {
    const auto run = foundation::runProcess(
        codesign,
        {"--verify", "--deep", "--strict", "-R",
         "=identifier \"" + identifier + "\" and anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\"",
         path},
        {"PATH=/usr/bin:/bin"}, foundation::OutputCapture::Combined);
    EXPECT_EQ(run.status, 0) << path << ": " << run.output;
  };
  verifies(app, "com.vesprin.server");
  verifies(app + "/Contents/MacOS/VesprinServerSupervisor", "com.vesprin.server.supervisor");
  const std::string helper = app + "/Contents/Resources/payload/Vesprin Server Helper.app";
  verifies(helper, "com.vesprin.server.helper");
  // A copy of the helper elsewhere, as the payload installs it, still verifies on its own.
  std::filesystem::copy(helper, dir / "Vesprin Server Helper.app", std::filesystem::copy_options::recursive);
  verifies(dir / "Vesprin Server Helper.app", "com.vesprin.server.helper");

  const auto seal = foundation::readFileFollowing(app + "/Contents/_CodeSignature/CodeResources", 1 << 24);
  ASSERT_TRUE(seal);
  const auto manifest = foundation::parseObject(*seal);
  ASSERT_TRUE(manifest);
  std::vector<std::string> nested;
  for (const auto& [path, identity] : manifest->at("nestedCode").items()) nested.push_back(path);
  EXPECT_EQ(nested, std::vector<std::string>{"Contents/MacOS/VesprinServerSupervisor"});
  EXPECT_TRUE(manifest->at("files").contains("Contents/Resources/payload/Vesprin Server Helper.app/Contents/MacOS/VesprinServerHelper"));
}

}  // namespace
}  // namespace macsim::updates
