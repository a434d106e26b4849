// The updater as an application meets it: a feed on a local HTTP server, a fixture bundle
// signed by the simulated Mac's codesign, and fakes for the window, the delegate, the relaunch
// and the application's end.
#include "macsim/updates/updater.h"

#include <archive_entry.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>

#include "macsim/updates/archive.h"
#include "macsim/updates/fetch.h"
#include "macsim/updates/tests/fakes.h"
#include "macsim/updates/tests/fixtures.h"
#include "macsim/updates/tests/http_server.h"

namespace macsim::updates {
namespace {

using testing::FakeDelegate;
using testing::FakeDriver;
using testing::FakeRelauncher;
using testing::FixtureApp;
using testing::Fixtures;
using testing::HttpServer;
using testing::Route;
using vesprin_testing::readFile;
using vesprin_testing::writeFile;
using testing::waitFor;

class Updater : public ::testing::Test {
 public:
  void SetUp() override { app = fixtures.installUpdatable(installed, app, server.origin()); }

  // A newer build of the fixture application, packed and signed as the build does it, its
  // archive served and `item` describing it.
  AppcastItem pack(const FixtureApp& newer) {
    const std::string source = fixtures.root() + "/build" + std::to_string(++builds) + "/Example.app";
    fixtures.makeBundle(source, newer);
    return packDirectory(source, newer.version, newer.build);
  }

  AppcastItem packDirectory(const std::string& source, const std::string& version, const std::string& build) {
    const std::string archive = fixtures.root() + "/archive" + std::to_string(++builds) + ".tar.gz";
    EXPECT_TRUE(createBundleArchive(source, archive));
    return signedItem(archive, version, build);
  }

  AppcastItem signedItem(const std::string& archive, const std::string& version, const std::string& build) {
    AppcastItem item;
    item.version = version;
    item.build = build;
    item.url = "Example-" + version + "-" + build + ".tar.gz";
    const std::string bytes = readFile(archive);
    lastArchive = bytes;
    item.length = bytes.size();
    item.signature = *signFile(archive, fixtures.updateKey().secretKey);
    item.releaseNotes = "Notes for " + version + ".";
    server.serve("/updates/" + item.url, Route{200, bytes, std::nullopt, ""});
    return item;
  }

  void publish(const std::vector<AppcastItem>& items) {
    server.serve("/updates/appcast.json", Route{200, encodeAppcast(Appcast{items}), std::nullopt, ""});
  }

  std::unique_ptr<StandardUpdaterController> start(std::chrono::milliseconds firstCheck = std::chrono::hours(1),
                                                   std::shared_ptr<CodeSignature> codeSignature = nullptr) {
    UpdaterOptions options;
    options.bundlePath = installed;
    options.systemVersionPlist = fixtures.systemVersionPlist();
    options.settingsPath = fixtures.root() + "/Preferences/com.example.app.SoftwareUpdate.json";
    options.codeSignature = codeSignature ? codeSignature : std::make_shared<CodesignTool>(fixtures.codesign());
    options.relauncher = relauncher;
    options.userDriver = &driver;
    options.terminate = [this] { ++terminated; };
    options.firstCheckDelay = firstCheck;
    return std::make_unique<StandardUpdaterController>(&delegate, options);
  }

  std::string installedVersion() { return readBundleInfo(installed)->version; }

  std::vector<std::string> besideTheBundle() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(fixtures.root() + "/Applications"))
      names.push_back(entry.path().filename().string());
    return names;
  }

  Fixtures fixtures;
  HttpServer server;
  FixtureApp app;
  std::string installed = fixtures.root() + "/Applications/Example.app";
  FakeDriver driver;
  FakeDelegate delegate;
  std::shared_ptr<FakeRelauncher> relauncher = std::make_shared<FakeRelauncher>();
  int terminated = 0;
  int builds = 0;
  std::string lastArchive;  // the bytes of the archive last packed
};

TEST_F(Updater, InstallsAtOnceWhenTheDelegateTakesTheInstallNowAction) {
  publish({pack(app.withVersion("1.0.1", "2"))});
  auto controller = start();
  controller->checkForUpdates();
  ASSERT_TRUE(waitFor([&] { return terminated > 0; })) << ::testing::PrintToString(driver.events) << driver.error;

  EXPECT_EQ(driver.events, (std::vector<std::string>{"checking", "offer 1.0.1 (2)", "downloading", "preparing",
                                                      "dismissed"}));
  ASSERT_EQ(driver.offers.size(), 1u);
  EXPECT_EQ(driver.offers[0].appName, "Example");
  EXPECT_EQ(driver.offers[0].currentVersion, "1.0.0");
  EXPECT_EQ(driver.offers[0].releaseNotes, "Notes for 1.0.1.");
  EXPECT_EQ(driver.offers[0].iconPath, installed + "/Contents/Resources/AppIcon.png");
  ASSERT_EQ(delegate.readyItems.size(), 1u);
  EXPECT_EQ(delegate.readyItems[0].build, "2");

  EXPECT_EQ(installedVersion(), "1.0.1");
  EXPECT_EQ(readFile(installed + "/Contents/Resources/notes.txt"), "version 1.0.1");
  EXPECT_EQ(vesprin_testing::lstatOf(installed + "/Contents/MacOS/Example").st_mode & 0777, 0755u);
  EXPECT_EQ(relauncher->launched, std::vector<std::string>{installed + "/Contents/MacOS/Example"});
  EXPECT_EQ(besideTheBundle(), std::vector<std::string>{"Example.app"});
  EXPECT_EQ(terminated, 1);
}

TEST_F(Updater, TheUpdateMustCarryTheRunningApplicationsIdentifierAndTeam) {
  publish({pack(app.withVersion("1.0.1", "2"))});
  auto codesign = std::make_shared<testing::RecordingCodeSignature>("EXAMPLETM1");
  auto controller = start(std::chrono::hours(1), codesign);
  controller->checkForUpdates();
  ASSERT_TRUE(waitFor([&] { return terminated > 0; })) << driver.error;
  ASSERT_EQ(codesign->calls.size(), 2u);
  EXPECT_EQ(codesign->calls[0], "team " + installed);
  const std::string verify = codesign->calls[1];
  EXPECT_EQ(verify.rfind("verify " + fixtures.root() + "/Applications/.Example.app.update-", 0), 0u) << verify;
  EXPECT_NE(verify.find("/unpacked/Example.app =anchor apple generic and identifier \"com.example.app\" and "
                        "certificate leaf[subject.OU] = \"EXAMPLETM1\""),
            std::string::npos)
      << verify;
}

TEST_F(Updater, WithoutTheDelegateItWaitsForTheQuitOrTheWindowsInstallNow) {
  delegate.takesCare = false;
  publish({pack(app.withVersion("1.0.1", "2"))});
  auto controller = start();
  controller->checkForUpdates();
  ASSERT_TRUE(waitFor([&] { return driver.ended(); })) << driver.error;
  EXPECT_EQ(driver.events.back(), "ready");
  EXPECT_EQ(delegate.readyItems.size(), 1u);
  EXPECT_EQ(installedVersion(), "1.0.0");
  EXPECT_TRUE(controller->sessionInProgress());

  // Checking again shows the waiting update instead of downloading it again.
  controller->checkForUpdates();
  EXPECT_EQ(driver.events.back(), "ready");
  EXPECT_EQ(server.requests("/updates/Example-1.0.1-2.tar.gz"), 1);

  // The application quits: the update goes in, and nothing is relaunched.
  QTimer::singleShot(0, qApp, &QCoreApplication::quit);
  qApp->exec();
  EXPECT_EQ(installedVersion(), "1.0.1");
  EXPECT_TRUE(relauncher->launched.empty());
  EXPECT_EQ(terminated, 0);
  EXPECT_EQ(besideTheBundle(), std::vector<std::string>{"Example.app"});
}

TEST_F(Updater, TheWindowsInstallAndRelaunchInstallsAtOnce) {
  delegate.takesCare = false;
  driver.readyAnswer = true;
  publish({pack(app.withVersion("1.0.1", "2"))});
  auto controller = start();
  controller->checkForUpdates();
  ASSERT_TRUE(waitFor([&] { return terminated > 0; })) << driver.error;
  EXPECT_EQ(installedVersion(), "1.0.1");
  EXPECT_EQ(relauncher->launched.size(), 1u);
}

TEST_F(Updater, OffersOnlyChannelsTheDelegateAllowsAskingAtEveryCheck) {
  driver.choice = OfferChoice::RemindLater;
  AppcastItem beta = pack(app.withVersion("1.1.0", "3"));
  beta.channel = "beta";
  publish({pack(app.withVersion("1.0.1", "2")), beta});
  auto controller = start();
  controller->checkForUpdates();
  ASSERT_TRUE(waitFor([&] { return driver.ended(); }));
  delegate.channels = {"beta"};
  controller->checkForUpdates();
  ASSERT_TRUE(waitFor([&] { return driver.offers.size() == 2 && driver.ended(); }));
  EXPECT_EQ(driver.offers[0].newVersion, "1.0.1");
  EXPECT_EQ(driver.offers[1].newVersion, "1.1.0");
  EXPECT_EQ(delegate.channelQuestions, 2);
  EXPECT_EQ(installedVersion(), "1.0.0");
}

TEST_F(Updater, SkipThisVersionSilencesScheduledChecksButNotThePersonsOwn) {
  driver.choice = OfferChoice::Skip;
  publish({pack(app.withVersion("1.0.1", "2"))});
  auto controller = start();
  controller->checkForUpdatesInBackground();
  ASSERT_TRUE(waitFor([&] { return driver.ended(); }));
  ASSERT_EQ(driver.offers.size(), 1u);

  controller->checkForUpdatesInBackground();
  ASSERT_TRUE(waitFor([&] { return server.requests("/updates/appcast.json") == 2 && !controller->sessionInProgress(); }));
  EXPECT_EQ(driver.offers.size(), 1u);

  controller->checkForUpdates();
  ASSERT_TRUE(waitFor([&] { return driver.offers.size() == 2 && driver.ended(); }));
  EXPECT_EQ(installedVersion(), "1.0.0");
  EXPECT_EQ(readFile(fixtures.root() + "/Preferences/com.example.app.SoftwareUpdate.json"),
            "{\"skippedBuild\":\"2\",\"skippedVersion\":\"1.0.1\"}\n");
}

TEST_F(Updater, ScheduledChecksCanBeTurnedOff) {
  driver.choice = OfferChoice::RemindLater;
  publish({pack(app.withVersion("1.0.1", "2"))});
  writeFile(fixtures.root() + "/Preferences/com.example.app.SoftwareUpdate.json", "{\"automaticChecks\":false}");
  auto controller = start();
  controller->checkForUpdatesInBackground();
  EXPECT_FALSE(controller->sessionInProgress());
  controller->checkForUpdates();
  ASSERT_TRUE(waitFor([&] { return driver.offers.size() == 1; }));
  EXPECT_EQ(server.requests("/updates/appcast.json"), 1);
}

TEST_F(Updater, ScheduledChecksStaySilentAboutFailuresAndNothingNewer) {
  auto controller = start();
  controller->checkForUpdatesInBackground();  // the feed is missing: 404
  ASSERT_TRUE(waitFor([&] { return server.requests("/updates/appcast.json") == 1 && !controller->sessionInProgress(); }));
  publish({});
  controller->checkForUpdatesInBackground();
  ASSERT_TRUE(waitFor([&] { return server.requests("/updates/appcast.json") == 2 && !controller->sessionInProgress(); }));
  EXPECT_TRUE(driver.events.empty()) << ::testing::PrintToString(driver.events);

  controller->checkForUpdates();
  ASSERT_TRUE(waitFor([&] { return driver.ended(); }));
  EXPECT_EQ(driver.events.back(), "up to date");
  server.serve("/updates/appcast.json", Route{404, "gone", std::nullopt, ""});
  controller->checkForUpdates();
  ASSERT_TRUE(waitFor([&] { return driver.events.back() == "error"; }));
  EXPECT_NE(driver.error.find("HTTP status 404"), std::string::npos) << driver.error;
}

TEST_F(Updater, ChecksSoonAfterStartThenOnlyOnceADay) {
  publish({});
  auto controller = start(std::chrono::milliseconds(50));
  const auto active = [&] {
    std::vector<int> intervals;
    for (const QTimer* timer : controller->findChildren<QTimer*>())
      if (timer->isActive()) intervals.push_back(timer->interval());
    return intervals;
  };
  EXPECT_EQ(active(), std::vector<int>{50});
  ASSERT_TRUE(waitFor([&] { return server.requests("/updates/appcast.json") == 1 && !controller->sessionInProgress(); }));
  EXPECT_EQ(active(), std::vector<int>{24 * 3600 * 1000});
  EXPECT_TRUE(driver.events.empty());
}

TEST(Transport, PlainHttpOnlyToThisMacHttpsEverywhere) {
  const QUrl feed("http://localhost:47080/updates/appcast.json");
  static const struct {
    const char* reference;
    const char* resolved;  // empty: refused
  } cases[] = {
      {"Vesprin-Server-1.0.1-2.tar.gz", "http://localhost:47080/updates/Vesprin-Server-1.0.1-2.tar.gz"},
      {"../other/a.tar.gz", "http://localhost:47080/other/a.tar.gz"},
      {"http://127.77.3.4:47080/a.tar.gz", "http://127.77.3.4:47080/a.tar.gz"},
      {"http://[::1]/a.tar.gz", "http://[::1]/a.tar.gz"},
      {"https://updates.example.com/a.tar.gz", "https://updates.example.com/a.tar.gz"},
      {"http://updates.example.com/a.tar.gz", ""},
      {"//updates.example.com/a.tar.gz", ""},
      {"http://localhost.example.com/a.tar.gz", ""},
      {"http://127.0.0.1.example.com/a.tar.gz", ""},
      {"http://10.0.0.1/a.tar.gz", ""},
      {"ftp://localhost/a.tar.gz", ""},
      {"file:///etc/passwd", ""},
  };
  for (const auto& c : cases) {
    const auto url = resolveUpdateURL(feed, c.reference);
    EXPECT_EQ(url ? url->toString().toStdString() : "", c.resolved) << c.reference;
  }
}

// Every refusal leaves the installed bundle as it was and starts nothing.
struct Refusal {
  const char* name;
  std::function<void(Updater&)> setUp;
  const char* expected;  // in the error shown, or "up to date"
};

class Refusals : public Updater, public ::testing::WithParamInterface<Refusal> {};

const Refusal refusals[] = {
    {"SignedWithAnotherKey",
     [](Updater& r) {
       AppcastItem item = r.pack(r.app.withVersion("1.0.1", "2"));
       ASSERT_TRUE(ensureUpdateKey(r.fixtures.root() + "/other-key"));
       const auto other = readUpdateKey(r.fixtures.root() + "/other-key/update.key");
       writeFile(r.fixtures.root() + "/bytes", r.lastArchive);
       item.signature = *signFile(r.fixtures.root() + "/bytes", other->secretKey);
       r.publish({item});
     },
     "isn’t signed with this application’s update key"},
    {"LowerVersion", [](Updater& r) { r.publish({r.pack(r.app.withVersion("0.9.0", "0"))}); },
     "up to date"},
    {"EqualVersion", [](Updater& r) { r.publish({r.pack(r.app.withVersion("1.0.0", "1"))}); },
     "up to date"},
    {"NeedsANewerSystem",
     [](Updater& r) {
       AppcastItem item = r.pack(r.app.withVersion("1.0.1", "2"));
       item.minimumSystemVersion = "27.3";
       r.publish({item});
     },
     "up to date"},
    {"TruncatedArchive",
     [](Updater& r) {
       const AppcastItem item = r.pack(r.app.withVersion("1.0.1", "2"));
       const std::string bytes = r.lastArchive;
       r.server.serve("/updates/" + item.url, Route{200, bytes.substr(0, bytes.size() / 2), std::nullopt, ""});
       r.publish({item});
     },
     "ended after"},
    {"ConnectionCutShort",
     [](Updater& r) {
       const AppcastItem item = r.pack(r.app.withVersion("1.0.1", "2"));
       const std::string bytes = r.lastArchive;
       r.server.serve("/updates/" + item.url, Route{200, bytes.substr(0, bytes.size() / 2), bytes.size(), ""});
       r.publish({item});
     },
     "ended after"},
    {"OversizedArchive",
     [](Updater& r) {
       const AppcastItem item = r.pack(r.app.withVersion("1.0.1", "2"));
       r.server.serve("/updates/" + item.url,
                      Route{200, r.lastArchive + "more", std::nullopt, ""});
       r.publish({item});
     },
     "larger than"},
    {"AnotherIdentifier",
     [](Updater& r) {
       r.publish({r.pack(r.app.withVersion("1.0.1", "2").withIdentifier("com.example.other"))});
     },
     "is for another application (com.example.other)"},
    {"AnotherTeam",
     [](Updater& r) {
       r.publish({r.pack(r.app.withVersion("1.0.1", "2").withTeam("OTHERTEAM1"))});
     },
     "code signature isn’t valid for this application"},
    {"ChangedAfterCodeSigning",
     [](Updater& r) {
       const std::string source = r.fixtures.root() + "/changed/Example.app";
       r.fixtures.makeBundle(source, r.app.withVersion("1.0.1", "2"));
       writeFile(source + "/Contents/MacOS/Example", "#!/bin/sh\necho something else\n", 0755);
       r.publish({r.packDirectory(source, "1.0.1", "2")});
     },
     "code signature isn’t valid for this application"},
    {"PathEscapingTheStagingArea",
     [](Updater& r) {
       const std::string archive = r.fixtures.root() + "/escaping.tar.gz";
       testing::writeArchive(archive, {{"Example.app/", AE_IFDIR, 0755, ""},
                                       {"Example.app/../../evil", AE_IFREG, 0755, "#!/bin/sh\n"}});
       r.publish({r.signedItem(archive, "1.0.1", "2")});
     },
     "a path outside the bundle"},
    {"LinkEscapingTheBundle",
     [](Updater& r) {
       const std::string archive = r.fixtures.root() + "/escaping.tar.gz";
       testing::writeArchive(archive, {{"Example.app/", AE_IFDIR, 0755, ""},
                                       {"Example.app/Contents", AE_IFLNK, 0777, "../../.."}});
       r.publish({r.signedItem(archive, "1.0.1", "2")});
     },
     "a link that leads out of the bundle"},
    {"BundleOlderThanTheFeedSays",
     [](Updater& r) {
       AppcastItem item = r.pack(r.app.withVersion("1.0.1", "2"));
       item.version = "1.0.2";
       item.build = "3";
       r.publish({item});
     },
     "holds version 1.0.1 (2), not the newer version 1.0.2 (3)"},
    {"ArchiveOverPlainHttpFromElsewhere",
     [](Updater& r) {
       AppcastItem item = r.pack(r.app.withVersion("1.0.1", "2"));
       item.url = "http://updates.example.com/Example.tar.gz";
       r.publish({item});
     },
     "isn’t a secure address"},
    {"InvalidFeed",
     [](Updater& r) {
       r.server.serve("/updates/appcast.json", Route{200, "{\"items\":[{}]}", std::nullopt, ""});
     },
     "The update feed isn’t valid: item 1: \"version\" is missing"},
};

TEST_P(Refusals, NothingIsReplaced) {
  const Refusal& refusal = GetParam();
  refusal.setUp(*this);
  ASSERT_FALSE(HasFatalFailure());
  auto controller = start();
  controller->checkForUpdates();
  ASSERT_TRUE(waitFor([&] { return driver.ended() && !controller->sessionInProgress(); }))
      << ::testing::PrintToString(driver.events);
  if (std::string(refusal.expected) == "up to date") {
    EXPECT_EQ(driver.events.back(), "up to date") << driver.error;
    EXPECT_TRUE(driver.offers.empty());
  } else {
    EXPECT_EQ(driver.events.back(), "error");
    EXPECT_NE(driver.error.find(refusal.expected), std::string::npos) << driver.error;
  }
  EXPECT_EQ(installedVersion(), "1.0.0");
  EXPECT_EQ(readFile(installed + "/Contents/Resources/notes.txt"), "version 1.0.0");
  EXPECT_TRUE(delegate.readyItems.empty());
  EXPECT_TRUE(relauncher->launched.empty());
  EXPECT_EQ(terminated, 0);
  EXPECT_EQ(besideTheBundle(), std::vector<std::string>{"Example.app"});
  EXPECT_FALSE(std::filesystem::exists(fixtures.root() + "/evil"));
}

INSTANTIATE_TEST_SUITE_P(Updater, Refusals, ::testing::ValuesIn(refusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

}  // namespace
}  // namespace macsim::updates
