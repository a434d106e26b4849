// The feed this build tree put into the simulated Mac's image, checked with the updater's own
// steps against the bundle the build made: what an installed copy of it would download, and
// what it does when the image's hosted service serves it.
#include <sys/stat.h>

#include <QProcess>

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/file_io.h"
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

}  // namespace
}  // namespace macsim::updates
