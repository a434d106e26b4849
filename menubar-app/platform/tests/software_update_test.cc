// The software-update port over the simulated Mac's update framework: the feed address as the
// Info.plist holds it, and an updater that asks the application's delegate and shows the
// framework's own window, against a feed on a local HTTP server and a fixture bundle signed by
// the simulated Mac's codesign.
#include "menubar-app/platform/linux/macsim_software_update.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include "macsim/updates/archive.h"
#include "macsim/updates/tests/fakes.h"
#include "macsim/updates/tests/fixtures.h"
#include "macsim/updates/tests/http_server.h"

namespace {

using macsim::updates::testing::FixtureApp;
using macsim::updates::testing::Fixtures;
using macsim::updates::testing::HttpServer;
using macsim::updates::testing::Route;
using macsim::updates::testing::waitFor;
using vesprin_testing::readFile;
using vesprin_testing::writeFile;

class RecordingDelegate : public platform::UpdaterDelegate {
 public:
  std::set<std::string> allowedChannels() override {
    events.push_back("channels?");
    return channels;
  }
  bool willInstallUpdateOnQuit(std::function<void()> installNow) override {
    events.push_back("install on quit?");
    installNow();
    return true;
  }
  std::set<std::string> channels;
  std::vector<std::string> events;
};

// The framework's window as the person sees it, while it is shown.
QWidget* updateWindow() {
  for (QWidget* window : QApplication::topLevelWidgets())
    if (window->objectName() == "softwareUpdateWindow" && window->isVisible()) return window;
  return nullptr;
}

std::string heading() {
  QWidget* window = updateWindow();
  return window ? window->findChild<QLabel*>("heading")->text().toStdString() : "";
}

class SoftwareUpdate : public ::testing::Test {
 protected:
  void SetUp() override { app = fixtures.installUpdatable(installed, app, server.origin()); }

  // A newer build of the fixture, packed and signed as the build does it, and served.
  macsim::updates::AppcastItem pack(const FixtureApp& newer, const std::string& channel = "") {
    const std::string name = "Example-" + newer.version + "-" + newer.build;
    const std::string source = fixtures.root() + "/" + name + "/Example.app";
    fixtures.makeBundle(source, newer);
    const std::string archive = fixtures.root() + "/" + name + ".tar.gz";
    EXPECT_TRUE(macsim::updates::createBundleArchive(source, archive));
    macsim::updates::AppcastItem item;
    item.version = newer.version;
    item.build = newer.build;
    if (!channel.empty()) item.channel = channel;
    item.url = name + ".tar.gz";
    const std::string bytes = readFile(archive);
    item.length = bytes.size();
    item.signature = *macsim::updates::signFile(archive, fixtures.updateKey().secretKey);
    server.serve("/updates/" + item.url, Route{200, bytes, std::nullopt, ""});
    return item;
  }

  platform::MacsimSoftwareUpdate framework(const std::string& bundle) {
    macsim::updates::UpdaterOptions options;
    options.bundlePath = bundle;
    options.systemVersionPlist = fixtures.systemVersionPlist();
    options.settingsPath = fixtures.root() + "/Preferences/com.example.app.SoftwareUpdate.json";
    options.codeSignature = std::make_shared<macsim::updates::CodesignTool>(fixtures.codesign());
    options.relauncher = relauncher;
    options.terminate = [this] { ++terminated; };
    options.firstCheckDelay = std::chrono::hours(1);
    return platform::MacsimSoftwareUpdate(options);
  }

  Fixtures fixtures;
  HttpServer server;
  FixtureApp app;
  std::string installed = fixtures.root() + "/Applications/Example.app";
  std::shared_ptr<macsim::updates::testing::FakeRelauncher> relauncher =
      std::make_shared<macsim::updates::testing::FakeRelauncher>();
  int terminated = 0;
};

TEST_F(SoftwareUpdate, TheFeedAddressOnlyAsAStringOfTheInfoPlist) {
  EXPECT_EQ(framework(installed).feedURL(), app.feedURL);

  const std::string other = fixtures.root() + "/Other.app";
  FixtureApp noFeed = app;
  noFeed.feedURL.clear();
  fixtures.makeBundle(other, noFeed);
  EXPECT_EQ(framework(other).feedURL(), std::nullopt);

  // The key holding something else than a string.
  std::string plist = macsim::updates::testing::infoPlist(noFeed);
  plist.insert(plist.rfind("</dict>"), "\t<key>VSUpdateFeedURL</key>\n\t<array><string>" + app.feedURL +
                                           "</string></array>\n");
  writeFile(other + "/Contents/Info.plist", plist);
  EXPECT_EQ(framework(other).feedURL(), std::nullopt);

  writeFile(other + "/Contents/Info.plist", "<plist version=\"1.0\"><dict><key>VSUpdateFeedURL</key>");
  EXPECT_EQ(framework(other).feedURL(), std::nullopt);
  EXPECT_EQ(framework(fixtures.root() + "/Missing.app").feedURL(), std::nullopt);
  EXPECT_EQ(framework("").feedURL(), std::nullopt);
}

TEST_F(SoftwareUpdate, ThePersonsCheckOffersInTheFrameworksWindowAndTheDelegateInstallsAtOnce) {
  const auto stable = pack(app.withVersion("1.0.1", "2"));
  const auto beta = pack(app.withVersion("1.1.0", "3"), "beta");
  server.serve("/updates/appcast.json",
               Route{200, macsim::updates::encodeAppcast(macsim::updates::Appcast{{stable, beta}}), std::nullopt, ""});
  RecordingDelegate delegate;
  auto updater = framework(installed).startUpdater(delegate);
  updater->checkForUpdates();

  // The beta build is not on offer: the delegate allowed no channel.
  ASSERT_TRUE(waitFor([] { return heading() == "A new version is available"; })) << heading();
  const std::string message = updateWindow()->findChild<QLabel*>("message")->text().toStdString();
  EXPECT_NE(message.find("Version 1.0.1\u00A0(2) of Example is available"), std::string::npos) << message;
  EXPECT_EQ(delegate.events, std::vector<std::string>{"channels?"});

  updateWindow()->findChild<QPushButton*>("installButton")->click();
  ASSERT_TRUE(waitFor([&] { return terminated > 0; })) << heading();
  EXPECT_EQ(delegate.events, (std::vector<std::string>{"channels?", "install on quit?"}));
  EXPECT_EQ(macsim::updates::readBundleInfo(installed)->version, "1.0.1");
  EXPECT_EQ(relauncher->launched, std::vector<std::string>{installed + "/Contents/MacOS/Example"});
  EXPECT_EQ(terminated, 1);
  EXPECT_FALSE(updateWindow());
}

}  // namespace
