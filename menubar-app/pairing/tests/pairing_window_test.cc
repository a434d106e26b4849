// The pairing window driven as a person would, by its widgets' object names (offscreen), on
// fakes of the ports: the pasteboard, the workspace, the script execution.
#include "menubar-app/pairing/pairing_window.h"

#include <QAccessible>
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "foundation/testing/testing.h"
#include "menubar-app/platform/fakes/fakes.h"

using Pairing::PairingWindowController;

namespace {

const std::string code = "vsp_mac_pair_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-ABCDE";
const std::string otherCode = "vsp_mac_pair_zyxwvutsrqponmlkjihgfedcbaZYXWVUTSRQPONMLKJ";
const std::string defaultOrigin = "https://vesprin.example";

void settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class PairingWindow : public ::testing::Test {
 protected:
  std::unique_ptr<PairingWindowController> open(std::optional<Pairing::Link> link = std::nullopt) {
    auto window = std::make_unique<PairingWindowController>(defaultOrigin, std::move(link), context());
    window->onClose = [this](bool paired) { closes.push_back(paired); };
    window->window()->show();
    window->window()->activateWindow();
    settle();
    return window;
  }

  core::WindowContext context() {
    fake.temporaryDirectory.directory = dir.path() + "/";
    return core::WindowContext{fake.ports(), core::pathsUnder(dir.path(), dir / "Vesprin Server.app"), {}};
  }

  template <typename Widget>
  static Widget* find(const PairingWindowController& window, const char* name) {
    return window.window()->findChild<Widget*>(name);
  }
  static QString messageText(const PairingWindowController& window) {
    const auto* message = find<QLabel>(window, "message");
    return message != nullptr && message->isVisible() ? message->text() : QString();
  }
  static bool messageIsRed(const PairingWindowController& window) {
    return core::textColor(find<QLabel>(window, "message")) == core::colors::systemRed();
  }
  static void click(const PairingWindowController& window, const char* button) {
    auto* found = find<QPushButton>(window, button);
    ASSERT_NE(found, nullptr) << button;
    QTest::mouseClick(found, Qt::LeftButton);
  }
  static void type(const PairingWindowController& window, const char* field, const QString& text) {
    auto* found = find<QLineEdit>(window, field);
    ASSERT_NE(found, nullptr) << field;
    found->setFocus();
    QTest::keyClicks(found, text);
  }
  static void key(const PairingWindowController& window, Qt::Key key) {
    QTest::keyClick(QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : window.window(), key);
  }



  vesprin_testing::TempDir dir{"vesprin-pairing-window"};
  fakes::FakePorts fake;
  std::vector<bool> closes;
};

}  // namespace

TEST_F(PairingWindow, TheFormAsItIsBuilt) {
  auto window = open();
  EXPECT_EQ(window->window()->windowTitle(), "Pair this Mac with Vesprin");
  EXPECT_EQ(window->window()->width(), 480);
  EXPECT_EQ(find<QLabel>(*window, "title")->text(), "Pair this Mac with Vesprin");
  EXPECT_EQ(find<QLabel>(*window, "title")->font().pixelSize(), 20);
  EXPECT_EQ(find<QLabel>(*window, "serverSummary")->text(), "Server: vesprin.example");
  EXPECT_FALSE(find<QLineEdit>(*window, "serverField")->isVisible());
  EXPECT_EQ(find<QLineEdit>(*window, "codeField")->placeholderText(), "vsp_mac_pair_\u2026");
  EXPECT_EQ(find<QPushButton>(*window, "pairingPageButton")->text(), "Get a pairing code\u2026");
  EXPECT_FALSE(find<QWidget>(*window, "spinner")->isVisible());
  for (const char* wide : {"steps", "serverRow", "message"}) EXPECT_EQ(find<QWidget>(*window, wide)->width(), 416) << wide;
  // The steps, in order.
  QStringList texts;
  for (const auto* label : find<QWidget>(*window, "steps")->findChildren<QLabel*>()) texts << label->text();
  EXPECT_EQ(texts, (QStringList{"1", "Open Vesprin on any device, or click Get a pairing code below.", "2",
                                "Go to Settings \u203A Computers \u203A Your Macs and click Pair this Mac or Pair another Mac.",
                                "3", "On this Mac, Vesprin fills in the code for you. Elsewhere, paste the code below."}));
}

TEST_F(PairingWindow, APairingCodeOnTheClipboardIsFilledIn) {
  fake.pasteboard.contents = " \n" + code + "\t ";
  auto window = open();
  EXPECT_EQ(find<QLineEdit>(*window, "codeField")->text().toStdString(), code);
  EXPECT_EQ(messageText(*window), "Pasted the pairing code from your clipboard.");
  EXPECT_FALSE(messageIsRed(*window));
  EXPECT_TRUE(find<QPushButton>(*window, "pairButton")->isEnabled());
  EXPECT_EQ(QApplication::focusWidget(), find<QLineEdit>(*window, "codeField"));

  // An edit leaves an informative message where it is.
  type(*window, "codeField", "x");
  EXPECT_EQ(messageText(*window), "Pasted the pairing code from your clipboard.");
}

TEST_F(PairingWindow, AnythingElseOnTheClipboardIsLeftThere) {
  for (const std::optional<std::string>& contents : {std::optional<std::string>("not a code"),
                                                    std::optional<std::string>(code.substr(0, 40)),
                                                    std::optional<std::string>()}) {
    fake.pasteboard.contents = contents;
    auto window = open();
    EXPECT_TRUE(find<QLineEdit>(*window, "codeField")->text().isEmpty());
    EXPECT_EQ(messageText(*window), "");
    EXPECT_FALSE(find<QPushButton>(*window, "pairButton")->isEnabled());
  }
}

TEST_F(PairingWindow, ALinkToTheUsualServerFillsInTheCode) {
  fake.pasteboard.contents = otherCode;  // a link wins over the clipboard
  auto window = open(Pairing::Link{defaultOrigin, code});
  EXPECT_EQ(find<QLineEdit>(*window, "codeField")->text().toStdString(), code);
  EXPECT_EQ(messageText(*window), "Vesprin filled in the pairing code. Click Pair to finish.");
  EXPECT_FALSE(messageIsRed(*window));
  EXPECT_EQ(find<QPushButton>(*window, "pairButton")->text(), "Pair");
}

TEST_F(PairingWindow, ALinkToAnotherServerWarnsAndNamesIt) {
  auto window = open(Pairing::Link{"http://localhost:3000", code});
  EXPECT_EQ(messageText(*window),
            "This link pairs with localhost, not your usual Vesprin server. Only continue if you started pairing there "
            "yourself.");
  EXPECT_TRUE(messageIsRed(*window));
  EXPECT_EQ(find<QPushButton>(*window, "pairButton")->text(), "Pair with localhost");
  EXPECT_EQ(find<QLabel>(*window, "serverSummary")->text(), "Server: localhost");
  EXPECT_EQ(window->origin, "http://localhost:3000");

  // One character typed: the red warning goes; the button keeps its title.
  type(*window, "codeField", "x");
  EXPECT_EQ(messageText(*window), "");
  EXPECT_EQ(find<QPushButton>(*window, "pairButton")->text(), "Pair with localhost");
}

TEST_F(PairingWindow, PasteTakesTheTrimmedTextAndOnlyPairChecksIt) {
  auto window = open();
  fake.pasteboard.contents = "  not a code \n";
  click(*window, "pasteButton");
  EXPECT_EQ(find<QLineEdit>(*window, "codeField")->text(), "not a code");
  ASSERT_TRUE(find<QPushButton>(*window, "pairButton")->isEnabled());
  click(*window, "pairButton");
  EXPECT_EQ(messageText(*window),
            "That isn\u2019t a pairing code. Copy the whole code from Vesprin; it starts with vsp_mac_pair_.");
  EXPECT_TRUE(messageIsRed(*window));
  EXPECT_TRUE(fake.scripts.scripts.empty());

  // Pasting again is an edit: the red message goes.
  fake.pasteboard.contents = code;
  click(*window, "pasteButton");
  EXPECT_EQ(messageText(*window), "");

  // Nothing on the pasteboard: nothing happens.
  fake.pasteboard.contents.reset();
  click(*window, "pasteButton");
  EXPECT_EQ(find<QLineEdit>(*window, "codeField")->text().toStdString(), code);
}

TEST_F(PairingWindow, OnlySpacesLeavePairDisabledAndReturnPressesOnlyAnEnabledPair) {
  auto window = open();
  type(*window, "codeField", "   ");
  EXPECT_FALSE(find<QPushButton>(*window, "pairButton")->isEnabled());
  key(*window, Qt::Key_Return);
  EXPECT_TRUE(fake.scripts.scripts.empty());
  EXPECT_EQ(messageText(*window), "");
  // Escape closes the form.
  key(*window, Qt::Key_Escape);
  EXPECT_FALSE(window->window()->isVisible());
  EXPECT_EQ(closes, std::vector<bool>{false});
}

TEST_F(PairingWindow, AnotherServerAfterChange) {
  auto window = open();
  fake.pasteboard.contents = code;
  click(*window, "pasteButton");
  ASSERT_TRUE(find<QPushButton>(*window, "pairButton")->isEnabled());
  click(*window, "changeServerButton");
  auto* server = find<QLineEdit>(*window, "serverField");
  EXPECT_TRUE(server->isVisible());
  EXPECT_EQ(server->width(), 416);
  EXPECT_EQ(server->text().toStdString(), defaultOrigin);
  EXPECT_FALSE(find<QLabel>(*window, "serverSummary")->isVisible());
  EXPECT_FALSE(find<QPushButton>(*window, "changeServerButton")->isVisible());
  EXPECT_EQ(QApplication::focusWidget(), server);

  const char* const address = "Enter the Vesprin server address, starting with https://.";
  for (const char* wrong : {"https://vesprin.example/app", "http://192.168.1.20", "vesprin.example"}) {
    server->setText(wrong);
    click(*window, "pairingPageButton");
    EXPECT_EQ(messageText(*window), address) << wrong;
    find<QLabel>(*window, "message")->hide();
    click(*window, "pairButton");
    EXPECT_EQ(messageText(*window), address) << wrong;
    EXPECT_EQ(window->origin, defaultOrigin);
  }
  EXPECT_TRUE(fake.workspace.openedURLs.empty());
  EXPECT_TRUE(fake.scripts.scripts.empty());

  // The page of the server typed, normalized; the window's origin stays until a pairing starts.
  server->setText(" HTTP://LocalHost:3000/ ");
  click(*window, "pairingPageButton");
  EXPECT_EQ(fake.workspace.openedURLs, std::vector<std::string>{"http://localhost:3000/app?settings=vesprin-server"});
  EXPECT_EQ(window->origin, defaultOrigin);
  click(*window, "pairButton");
  settle();
  EXPECT_EQ(window->origin, "http://localhost:3000");
  ASSERT_EQ(fake.scripts.scripts.size(), 1u);
  EXPECT_NE(fake.scripts.scripts[0].find(" pair --origin 'http://localhost:3000' < '"), std::string::npos) << fake.scripts.scripts[0];
}

TEST_F(PairingWindow, ThePairingPageOfTheUsualServer) {
  auto window = open();
  click(*window, "pairingPageButton");
  EXPECT_EQ(fake.workspace.openedURLs, std::vector<std::string>{"https://vesprin.example/app?settings=vesprin-server"});
  EXPECT_EQ(messageText(*window), "");
}

TEST_F(PairingWindow, BusyWhileTheDialogIsUpThenUsableAgainAfterACancel) {
  fake.pasteboard.contents = code;
  auto window = open();
  fake.scripts.inProcessResults = {fakes::scriptFailure(-128, "User canceled.")};
  std::vector<std::string> duringRun;
  fake.scripts.whileRunning = [&] {
    const auto enabled = [&](const char* name) { return find<QWidget>(*window, name)->isEnabled() ? "on" : "off"; };
    duringRun = {find<QWidget>(*window, "spinner")->isVisible() ? "spinning" : "still", enabled("pairButton"),
                 enabled("cancelButton"), enabled("codeField"), enabled("serverField"), messageText(*window).toStdString()};
  };
  click(*window, "pairButton");
  // Queued: the busy state is there before the dialog.
  EXPECT_TRUE(fake.scripts.scripts.empty());
  EXPECT_TRUE(find<QWidget>(*window, "spinner")->isVisible());
  settle();
  EXPECT_EQ(duringRun, (std::vector<std::string>{"spinning", "off", "off", "off", "off", ""}));
  // Cancelled: no message, the form as it was.
  EXPECT_EQ(messageText(*window), "");
  EXPECT_FALSE(find<QWidget>(*window, "spinner")->isVisible());
  for (const char* name : {"pairButton", "cancelButton", "codeField"}) EXPECT_TRUE(find<QWidget>(*window, name)->isEnabled()) << name;
  EXPECT_TRUE(window->window()->isVisible());
  EXPECT_TRUE(closes.empty());

  // Pair again: a new attempt, with a file of its own, again through Return.
  find<QLineEdit>(*window, "codeField")->setFocus();
  key(*window, Qt::Key_Return);
  settle();
  ASSERT_EQ(fake.scripts.scripts.size(), 2u);
  const auto file = [](const std::string& script) { return script.substr(script.find("vesprin-pair-"), 49); };
  EXPECT_NE(file(fake.scripts.scripts[0]), file(fake.scripts.scripts[1]));
  EXPECT_EQ(fake.scripts.scripts[0].find(code), std::string::npos);
}

TEST_F(PairingWindow, AFailureIsShownWithTheHint) {
  fake.pasteboard.contents = code;
  auto window = open();
  fake.scripts.inProcessResults = {fakes::scriptFailure(1, "vesprin-server: This pairing code has expired.")};
  click(*window, "pairButton");
  settle();
  EXPECT_EQ(messageText(*window),
            "vesprin-server: This pairing code has expired. If the code expired, get a new one in Vesprin.");
  EXPECT_TRUE(messageIsRed(*window));
  EXPECT_TRUE(find<QPushButton>(*window, "pairButton")->isEnabled());
  // The next edit answers it.
  type(*window, "codeField", "x");
  EXPECT_EQ(messageText(*window), "");
}

TEST_F(PairingWindow, SuccessTurnsIntoTheConfirmationAndDoneReportsPaired) {
  auto window = open(Pairing::Link{defaultOrigin, code});
  click(*window, "pairButton");
  settle();
  ASSERT_EQ(fake.scripts.scripts.size(), 1u);
  EXPECT_TRUE(window->paired);
  EXPECT_EQ(find<QLineEdit>(*window, "codeField"), nullptr);
  EXPECT_EQ(find<QLabel>(*window, "pairedTitle")->text(), "This Mac is paired");
  auto* mark = find<QLabel>(*window, "pairedMark");
  EXPECT_EQ(mark->accessibleDescription(), "Paired");
  EXPECT_EQ(mark->size(), QSize(28, 28));
  EXPECT_EQ(window->window()->width(), 480);
  bool explained = false;
  for (const auto* label : window->window()->findChildren<QLabel*>())
    explained |= label->text() ==
                 "It shows up in Vesprin under Settings \u203A Account within a minute. You can pause it or check its "
                 "status any time from the Vesprin item in the menu bar.";
  EXPECT_TRUE(explained);
  EXPECT_TRUE(closes.empty());
  key(*window, Qt::Key_Return);  // Done
  EXPECT_FALSE(window->window()->isVisible());
  EXPECT_EQ(closes, std::vector<bool>{true});
}

TEST_F(PairingWindow, TheCloseButtonReportsNotPairedOncePerClose) {
  auto window = open();
  window->window()->close();
  EXPECT_EQ(closes, std::vector<bool>{false});
  window->window()->close();  // closed already
  EXPECT_EQ(closes, std::vector<bool>{false});
}

// What a screen reader finds: every control named, with its role.
TEST_F(PairingWindow, EveryControlHasANameAndARole) {
  const auto check = [](QWidget* window) {
    std::vector<std::string> unnamed;
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
      for (int i = 0; i < node->childCount(); ++i) {
        QAccessibleInterface* child = node->child(i);
        if (child == nullptr || child->state().invisible) continue;
        const auto role = child->role();
        if ((role == QAccessible::PushButton || role == QAccessible::EditableText || role == QAccessible::StaticText ||
             role == QAccessible::Graphic || role == QAccessible::ProgressBar) &&
            child->text(QAccessible::Name).isEmpty())
          unnamed.push_back(std::to_string(role) + " " + child->object()->objectName().toStdString());
        walk(child);
      }
    };
    walk(QAccessible::queryAccessibleInterface(window));
    return unnamed;
  };
  auto window = open(Pairing::Link{"http://localhost:3000", code});
  EXPECT_EQ(check(window->window()), std::vector<std::string>{});
  auto* field = QAccessible::queryAccessibleInterface(find<QLineEdit>(*window, "codeField"));
  EXPECT_EQ(field->role(), QAccessible::EditableText);
  EXPECT_EQ(field->text(QAccessible::Name), "Pairing code");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(find<QPushButton>(*window, "pairButton"))->text(QAccessible::Name),
            "Pair with localhost");
  click(*window, "pairButton");
  settle();
  EXPECT_EQ(check(window->window()), std::vector<std::string>{});
  auto* mark = QAccessible::queryAccessibleInterface(find<QLabel>(*window, "pairedMark"));
  EXPECT_EQ(mark->role(), QAccessible::Graphic);
  EXPECT_EQ(mark->text(QAccessible::Name), "Paired");
  EXPECT_EQ(mark->text(QAccessible::Description), "Paired");
}
