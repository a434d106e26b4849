// The ways to the pairing window through the controller, on fakes of every port: links while
// the tool is missing, the approval window first, a link replacing an open window, the refresh
// after a pairing, "--pair", and links that come while start-up runs or that start it.
#include <QApplication>
#include <QLineEdit>
#include <QPointer>

#include <gtest/gtest.h>

#include "foundation/testing/testing.h"
#include "menubar-app/core/menu_controller.h"
#include "menubar-app/platform/fakes/fakes.h"

using platform::RegistrationState;

namespace {

const std::string code1 = "vsp_mac_pair_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-ABCDE";
const std::string code2 = "vsp_mac_pair_zyxwvutsrqponmlkjihgfedcbaZYXWVUTSRQPONMLKJ";

std::string linkTo(const std::string& code, const std::string& origin = "http%3A%2F%2Flocalhost%3A47080") {
  return "vesprin-server://pair?origin=" + origin + "&code=" + code;
}

void settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The order in which the application's windows came on screen.
class ShownWindows : public QObject {
 public:
  ShownWindows() { qApp->installEventFilter(this); }
  ~ShownWindows() override { qApp->removeEventFilter(this); }
  std::vector<std::string> names;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow() &&
        !watched->objectName().isEmpty())
      names.push_back(watched->objectName().toStdString());
    return false;
  }
};

class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((dir / "Applications").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(installed.c_str(), 0755), 0);
    fake.services.app->state = RegistrationState::enabled;
    fake.services.supervisor->state = RegistrationState::enabled;
  }

  std::unique_ptr<core::MenuController> make(const std::string& bundle, std::vector<std::string> switches = {}) {
    std::vector<std::string> arguments{bundle + "/Contents/MacOS/Vesprin Server"};
    arguments.insert(arguments.end(), switches.begin(), switches.end());
    fake.temporaryDirectory.directory = dir.path() + "/";
    auto controller = std::make_unique<core::MenuController>(
        core::pathsUnder(dir.path(), bundle), core::Process{bundle, arguments, ::getuid()}, fake.ports(), std::nullopt);
    controller->after = [this](std::chrono::milliseconds delay, std::function<void()> step) {
      scheduled.emplace_back(delay, std::move(step));
    };
    return controller;
  }

  // A controller that has started, as the installed copy.
  std::unique_ptr<core::MenuController> started() {
    auto controller = make(installed);
    controller->start();
    settle();
    return controller;
  }

  void installTool(const core::MenuController& controller) {
    vesprin_testing::writeFile(controller.paths().serverCommand, "#!/bin/sh\n", 0755);
  }

  static std::string shownCode(const core::MenuController& controller) {
    return controller.pairingWindow ? controller.pairingWindow->window()->findChild<QLineEdit*>("codeField")->text().toStdString()
                                    : std::string("(no window)");
  }

  vesprin_testing::TempDir dir{"vesprin-links"};
  const std::string installed = dir / "Applications/Vesprin Server.app";
  fakes::FakePorts fake;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled;
};

}  // namespace

TEST_F(Links, ALinkWaitsForTheToolAndALaterOneReplacesIt) {
  auto controller = started();
  controller->open(linkTo(code1));
  controller->open(linkTo(code2));
  settle();
  EXPECT_FALSE(controller->pairingWindow);
  EXPECT_FALSE(controller->setupWindow);  // the supervisor is enabled
  ASSERT_TRUE(controller->pendingLink);
  EXPECT_EQ(controller->pendingLink->code, code2);

  controller->refresh();  // still no tool
  EXPECT_FALSE(controller->pairingWindow);
  installTool(*controller);
  controller->refresh();
  EXPECT_EQ(shownCode(*controller), code2);
  EXPECT_EQ(controller->pairingWindow->origin, "http://localhost:47080");
  EXPECT_FALSE(controller->pendingLink);
  EXPECT_TRUE(controller->pairingWindow->window()->isVisible());
}

TEST_F(Links, WhileApprovalIsNeededTheApprovalWindowComesFirst) {
  fake.services.supervisor->state = RegistrationState::requiresApproval;
  auto controller = started();
  ASSERT_TRUE(controller->setupWindow);  // the start-up check's
  controller->setupWindow->window()->close();
  settle();
  ASSERT_FALSE(controller->setupWindow);

  controller->open(linkTo(code1));
  EXPECT_TRUE(controller->setupWindow);
  EXPECT_FALSE(controller->pairingWindow);
  installTool(*controller);
  controller->refresh();
  EXPECT_EQ(shownCode(*controller), code1);
}

TEST_F(Links, ALinkReplacesAnOpenWindowWithoutItsCloseCallback) {
  auto controller = started();
  installTool(*controller);
  controller->open(linkTo(code1));
  ASSERT_TRUE(controller->pairingWindow);
  QPointer<Pairing::PairingWindowController> first = controller->pairingWindow.get();
  bool firstReported = false;
  first->onClose = [&, inner = first->onClose](bool paired) {
    firstReported = true;
    inner(paired);
  };

  controller->open(linkTo(code2, "https%3A%2F%2Fother.example"));
  EXPECT_FALSE(firstReported);
  EXPECT_NE(controller->pairingWindow.get(), first.data());
  EXPECT_EQ(shownCode(*controller), code2);
  EXPECT_EQ(controller->pairingWindow->origin, "https://other.example");
  settle();
  EXPECT_FALSE(first);  // closed and gone

  // "Pair this Mac…" brings the open one forward; no other window.
  auto* shown = controller->pairingWindow.get();
  controller->showPairingWindow();
  EXPECT_EQ(controller->pairingWindow.get(), shown);
  EXPECT_EQ(shownCode(*controller), code2);
}

TEST_F(Links, AfterPairingTheMenuIsRefreshedFiveSecondsAfterTheWindowCloses) {
  auto controller = started();
  installTool(*controller);
  controller->showPairingWindow();
  controller->pairingWindow->window()->close();
  EXPECT_FALSE(controller->pairingWindow);
  EXPECT_TRUE(scheduled.empty());  // not paired: no extra refresh

  controller->open(linkTo(code1));
  ASSERT_TRUE(controller->pairingWindow);
  controller->pairingWindow->pair();
  settle();
  ASSERT_TRUE(controller->pairingWindow->paired);
  ASSERT_EQ(fake.scripts.scripts.size(), 1u);
  controller->pairingWindow->cancel();  // Done
  EXPECT_FALSE(controller->pairingWindow);
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].first, std::chrono::milliseconds(5000));
  vesprin_testing::writeFile(controller->paths().statusFile,
                             R"({"paired":true,"state":"online","paused":false,"updatedAt":"2025-01-01T00:00:00Z"})");
  scheduled[0].second();
  EXPECT_EQ(controller->shownItems().front().title, "Online: this Mac can run your sphere Computers");
}

TEST_F(Links, WhatIsNoPairingLinkChangesNothing) {
  auto controller = started();
  controller->open(linkTo(code1));
  ASSERT_TRUE(controller->pendingLink);
  installTool(*controller);
  for (const std::string& url : {std::string("https://vesprin.example/pair?code=" + code1), linkTo(code1 + "x"),
                                 linkTo(code1, "http%3A%2F%2F192.168.1.2"), std::string("vesprin-server:pair"),
                                 std::string("not a url")})
    controller->open(url);
  EXPECT_FALSE(controller->pairingWindow);
  ASSERT_TRUE(controller->pendingLink);
  EXPECT_EQ(controller->pendingLink->code, code1);
}

TEST_F(Links, PairOpensTheWindowAfterTheFirstRefresh) {
  auto controller = make(installed, {"--pair"});
  controller->start();
  EXPECT_FALSE(controller->pairingWindow);
  EXPECT_FALSE(controller->shownItems().empty());
  settle();
  ASSERT_TRUE(controller->pairingWindow);
  EXPECT_FALSE(controller->pairingWindow->link);
}

// A URL that comes while start-up is held by the registration's alert waits for start-up.
TEST_F(Links, ALinkThatComesWhileAnAlertHoldsStartUpWaitsForIt) {
  fake.services.supervisor->state = RegistrationState::notFound;
  fake.services.supervisor->registerError = "refused";
  auto controller = make(installed);
  installTool(*controller);
  core::AppDelegate delegate(*controller);
  ASSERT_TRUE(delegate.receiveURLs());
  fake.alerts.whileShown = [&] {
    fake.urls.deliver({linkTo(code1)});
    settle();
  };
  ShownWindows shown;
  controller->start();
  ASSERT_EQ(fake.alerts.shown.size(), 1u);
  EXPECT_FALSE(controller->pairingWindow);
  settle();
  EXPECT_EQ(shown.names, std::vector<std::string>{"pairingWindow"});
  EXPECT_EQ(shownCode(*controller), code1);
}

TEST_F(Links, ALinkThatStartsTheApplicationOpensItsPairingWindowAfterTheApprovalWindow) {
  fake.services.supervisor->state = RegistrationState::requiresApproval;
  auto controller = make(installed);
  installTool(*controller);
  core::AppDelegate delegate(*controller);
  ASSERT_TRUE(delegate.receiveURLs());
  // Launch Services sends it as soon as the application receives, before start-up is over.
  fake.urls.deliver({linkTo(code1), "vesprin-server://pair?nothing"});
  ShownWindows shown;
  controller->start();
  EXPECT_FALSE(controller->pairingWindow);
  settle();
  EXPECT_EQ(shown.names, (std::vector<std::string>{"setupWindow", "pairingWindow"}));
  EXPECT_EQ(shownCode(*controller), code1);
}

TEST_F(Links, TheRelaunchHandsTheLinksThatCameToTheInstalledCopy) {
  auto controller = make(dir / "Downloads/Vesprin Server.app", {"--pair"});
  core::AppDelegate delegate(*controller);
  ASSERT_TRUE(delegate.receiveURLs());
  // While the installation asks for the password.
  fake.scripts.whileRunning = [&] { fake.urls.deliver({linkTo(code1), linkTo(code2)}); };
  controller->start();
  settle();
  ASSERT_EQ(fake.workspace.opened.size(), 1u);
  EXPECT_EQ(fake.workspace.opened[0].bundle, installed);
  EXPECT_EQ(fake.workspace.opened[0].arguments, std::vector<std::string>{"--pair"});
  EXPECT_TRUE(fake.workspace.opened[0].newInstance);
  EXPECT_EQ(fake.workspace.opened[0].urls, (std::vector<std::string>{linkTo(code1), linkTo(code2)}));
  // This copy received no more before it handed them on, and opened nothing itself.
  EXPECT_EQ(fake.events.all(), (std::vector<std::string>{"receive URLs", "script", "stop receiving URLs",
                                                    "open " + installed + " with " + linkTo(code1) + " " + linkTo(code2),
                                                    "terminate"}));
  EXPECT_FALSE(fake.urls.receiving());
  EXPECT_FALSE(controller->pairingWindow);
}
