// Start-up, refresh and the status item of the controller, on fakes of every port and status
// files in a temporary directory; widgets offscreen.
#include "menubar-app/core/menu_controller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QPainter>
#include <QPointer>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "foundation/testing/testing.h"
#include "menubar-app/core/tests/controller_fixture.h"

using core::MenuController;
using core_testing::spin;
using platform::RegistrationState;

namespace {

QImage testIcon() {
  QImage icon(36, 36, QImage::Format_ARGB32_Premultiplied);
  icon.fill(Qt::transparent);
  QPainter painter(&icon);
  painter.fillRect(QRect(6, 6, 24, 24), Qt::black);
  icon.setDevicePixelRatio(2.0);
  return icon;
}

const char* const onlineStatus =
    R"({"paired":true,"state":"online","paused":false,"version":"1.2.0","updatedAt":"2025-01-01T00:00:00Z"})";

class Controller : public core_testing::ControllerTest {
 protected:
  // The menu's Qt items, one line each as the model tests write them.
  static std::vector<std::string> qtLines(const QMenu& menu) {
    std::vector<std::string> out;
    for (const QAction* action : menu.actions()) {
      if (action->isSeparator()) {
        out.push_back("---");
        continue;
      }
      std::string line = action->isEnabled() ? "" : "(disabled) ";
      line += action->text().replace("&&", "&").toStdString();
      if (!action->shortcut().isEmpty()) line += " [" + action->shortcut().toString().toStdString() + "]";
      out.push_back(line);
    }
    return out;
  }

  static std::vector<std::string> modelLines(const std::vector<core::MenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
      if (item.kind == core::MenuItem::Kind::separator) {
        out.push_back("---");
        continue;
      }
      std::string line = item.enabled ? "" : "(disabled) ";
      line += item.title;
      if (item.keyEquivalent == "q") line += " [Ctrl+Q]";
      out.push_back(line);
    }
    return out;
  }
};
}  // namespace

TEST_F(Controller, ACancelledInstallationQuitsWithoutAnythingElse) {
  platform::ScriptRun cancelled;
  cancelled.kind = platform::ScriptRun::Kind::failed;
  cancelled.number = -128;
  scripts.inProcessResults = {cancelled};
  auto controller = make(dir / "Downloads/Vesprin Server.app");
  controller->start();
  spin();
  EXPECT_EQ(events.all(), (std::vector<std::string>{"script", "terminate"}));
  EXPECT_TRUE(controller->terminating());
  EXPECT_FALSE(controller->item.menu());
  EXPECT_FALSE(controller->timer);
}

TEST_F(Controller, OutsideApplicationsTheInstalledCopyIsOpenedWithTheSameSwitchesAndThisOneQuits) {
  for (const bool openFails : {false, true}) {
    events.clear();
    workspace.opened.clear();
    workspace.openError = openFails ? std::optional<std::string>("cannot launch") : std::nullopt;
    auto controller = make(dir / "Downloads/Vesprin Server.app", {"--pair", "--access"});
    const int before = application.terminations;
    controller->start();
    EXPECT_EQ(application.terminations, before);  // only from the main queue
    spin();
    ASSERT_EQ(workspace.opened.size(), 1u);
    EXPECT_EQ(workspace.opened[0].bundle, installed);
    EXPECT_EQ(workspace.opened[0].arguments, (std::vector<std::string>{"--pair", "--access"}));
    EXPECT_TRUE(workspace.opened[0].newInstance);
    EXPECT_EQ(events.all(), (std::vector<std::string>{"script", "stop receiving URLs", "open " + installed, "terminate"}));
    EXPECT_FALSE(controller->item.menu());
  }
}

TEST_F(Controller, ReregisterPassesAgain) {
  for (const bool reregister : {false, true}) {
    events.clear();
    services.supervisor->state = RegistrationState::enabled;
    auto controller = make(installed, reregister ? std::vector<std::string>{"--access", "--reregister"}
                                                 : std::vector<std::string>{"--reregister-not"});
    controller->installation().waits = Installation::Waits{std::chrono::milliseconds(500), 2, std::chrono::milliseconds(1)};
    controller->start();
    const auto all = events.all();
    const bool unregistered =
        std::find(all.begin(), all.end(), "unregister with completion supervisor") != all.end();
    const bool registered = std::find(all.begin(), all.end(), "register supervisor") != all.end();
    EXPECT_EQ(unregistered, reregister);
    EXPECT_EQ(registered, reregister);  // an enabled supervisor is registered anew only when asked
  }
}

TEST_F(Controller, ARegistrationErrorIsShownBeforeTheMenuIsAttachedAndStartUpGoesOn) {
  services.supervisor->state = RegistrationState::notFound;
  services.supervisor->registerError = "The launchd property list \"com.vesprin.server.supervisor.plist\" was not found.";
  auto controller = make(installed);
  bool menuDuringAlert = true;
  alerts.whileShown = [&] { menuDuringAlert = controller->item.menu() != nullptr || controller->item.visible(); };
  controller->start();
  EXPECT_FALSE(menuDuringAlert);
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].message, "Vesprin Server couldn\u2019t start its background service");
  EXPECT_EQ(alerts.shown[0].informative,
            "macOS refused it (The launchd property list \"com.vesprin.server.supervisor.plist\" was not found.). It "
            "only runs background services from notarized apps: download Vesprin Server again, or build it with "
            "--notarize.");
  EXPECT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(controller->item.menu(), &controller->menu);
  ASSERT_FALSE(controller->shownItems().empty());
  EXPECT_EQ(controller->shownItems().front().title, "Vesprin Server needs your OK to run");
  ASSERT_TRUE(controller->timer);
  EXPECT_TRUE(controller->timer->isActive());
  EXPECT_EQ(controller->timer->interval(), 15000);
  EXPECT_FALSE(controller->terminating());
}

TEST_F(Controller, TheDelegateReceivesURLsThroughTheControllersPorts) {
  auto controller = make(installed);
  core::AppDelegate delegate(*controller);
  EXPECT_TRUE(delegate.receiveURLs());
  urls.reopen();
  EXPECT_EQ(events.all(), (std::vector<std::string>{"receive URLs", "activate"}));

  urls.startError = "another instance receives them";
  EXPECT_FALSE(delegate.receiveURLs());
}

TEST_F(Controller, TheQtMenuIsTheModelsList) {
  auto controller = make(installed);
  controller->start();
  EXPECT_EQ(qtLines(controller->menu),
            (std::vector<std::string>{"(disabled) Starting Vesprin Server\u2026",
                                      "(disabled) Automatic updates are off for this build", "---",
                                      "(disabled) Pause Vesprin Server", "Open supervisor log",
                                      "Uninstall Vesprin Server\u2026", "Quit menu [Ctrl+Q]"}));

  vesprin_testing::writeFile(controller->installation().paths.statusFile,
                             R"({"paired":true,"state":"online","paused":false,"updatedAt":"t",)"
                             R"("ownerControls":{"gui":false,"screen":true},"fullDiskAccess":false})");
  vesprin_testing::writeFile(controller->installation().paths.pausedFile, "");
  controller->refresh();
  EXPECT_EQ(qtLines(controller->menu), modelLines(controller->shownItems()));
  EXPECT_EQ(qtLines(controller->menu),
            (std::vector<std::string>{"(disabled) Paused: Computers on this Mac are not offered",
                                      "(disabled) Automatic updates are off for this build",
                                      "(disabled) \u26A0\uFE0E Members can watch and control this screen",
                                      "(disabled) Sessions need Full Disk Access for Vesprin Server Helper",
                                      "Allow Full Disk Access\u2026",
                                      "(disabled) Turn these off in Vesprin under Settings > Account",
                                      "Open Privacy & Security settings", "---", "Resume Vesprin Server",
                                      "Open supervisor log", "Uninstall Vesprin Server\u2026", "Quit menu [Ctrl+Q]"}));

  // The quit item ends the application.
  controller->menu.actions().back()->trigger();
  EXPECT_EQ(application.terminations, 1);
}

TEST_F(Controller, RefreshesRewriteTheMenuInPlace) {
  auto controller = make(installed);
  controller->start();
  const auto before = controller->menu.actions();
  controller->refresh();
  EXPECT_EQ(controller->menu.actions(), before);  // nothing changed, nothing touched

  // A row appears in the middle and the first line changes: only those Qt items are touched,
  // the rows after it keep their objects and what they do.
  services.supervisor->state = RegistrationState::requiresApproval;
  int changes = 0;
  for (QAction* action : before) QObject::connect(action, &QAction::changed, [&] { ++changes; });
  controller->refresh();
  EXPECT_EQ(qtLines(controller->menu), modelLines(controller->shownItems()));
  const auto after = controller->menu.actions();
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.mid(0, 3), before.mid(0, 3));
  EXPECT_EQ(after.mid(4), before.mid(3));
  EXPECT_EQ(changes, 1);  // the first line's text
  after[3]->trigger();    // "Allow Vesprin Server to run…": no termination
  EXPECT_EQ(application.terminations, 0);
  before.back()->trigger();
  EXPECT_EQ(application.terminations, 1);

  // A longer menu, then a shorter one: separators where the model has them, no stale items.
  vesprin_testing::writeFile(controller->installation().paths.statusFile,
                             R"({"paired":true,"state":"online","paused":false,"version":"1.0.0","updatedAt":"t",)"
                             R"("ownerControls":{"gui":true,"screen":true},"fullDiskAccess":false})");
  controller->refresh();
  EXPECT_EQ(qtLines(controller->menu), modelLines(controller->shownItems()));
  services.supervisor->state = RegistrationState::enabled;
  ASSERT_EQ(::unlink(controller->installation().paths.statusFile.c_str()), 0);
  controller->refresh();
  EXPECT_EQ(qtLines(controller->menu), modelLines(controller->shownItems()));
  EXPECT_EQ(controller->menu.actions().size(), 7);
  EXPECT_EQ(controller->menu.actions().back()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(controller->menu.actions()[i]->shortcut().isEmpty()) << i;
  controller->menu.actions().back()->trigger();
  EXPECT_EQ(application.terminations, 2);
}

TEST_F(Controller, TheStatusItemWithAnIcon) {
  auto controller = make(installed, {}, testIcon());
  controller->start();
  // Starting: the icon alone, dimmed, with the tooltip.
  ASSERT_TRUE(controller->item.appearance());
  EXPECT_TRUE(controller->item.appearance()->dimmed);
  EXPECT_EQ(controller->item.toolTip(), "Vesprin Server: Starting Vesprin Server\u2026");
  const QImage starting = controller->item.image();

  vesprin_testing::writeFile(controller->installation().paths.statusFile, onlineStatus);
  controller->refresh();
  EXPECT_FALSE(controller->item.appearance()->dimmed);
  EXPECT_EQ(controller->item.toolTip(), "Vesprin Server: Online: this Mac can run your sphere Computers");
  const QImage online = controller->item.image();
  EXPECT_EQ(online.width(), starting.width());  // no title
  EXPECT_GT(qAlpha(online.pixel(online.width() / 2, online.height() / 2)),
            qAlpha(starting.pixel(starting.width() / 2, starting.height() / 2)));

  vesprin_testing::writeFile(controller->installation().paths.pausedFile, "");
  controller->refresh();
  EXPECT_EQ(controller->item.appearance()->title, " Paused");
  EXPECT_GT(controller->item.image().width(), online.width() + 20);  // the title drawn after the icon
}

TEST_F(Controller, TheStatusItemWithoutAnIcon) {
  auto controller = make(installed);
  controller->start();
  EXPECT_EQ(controller->item.appearance(), (core::StatusItemAppearance{false, "Vesprin \u25CB", std::nullopt, false}));
  EXPECT_EQ(controller->item.toolTip(), "");
  vesprin_testing::writeFile(controller->installation().paths.statusFile, onlineStatus);
  controller->refresh();
  EXPECT_EQ(controller->item.appearance()->title, "Vesprin \u25CF");
  EXPECT_FALSE(controller->item.image().isNull());
}

TEST_F(Controller, TheUpdaterExistsOnlyWithAFeedAndIsMadeOnceWithTheControllerAsItsDelegate) {
  auto plain = make(installed);
  plain->start();
  EXPECT_FALSE(plain->updaterController);
  EXPECT_EQ(updates.updatersStarted, 0);
  EXPECT_EQ(updates.delegate, nullptr);  // so neither question is ever asked
  const auto lines = qtLines(plain->menu);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "(disabled) Automatic updates are off for this build"), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "Check for Updates\u2026"), lines.end());

  events.clear();
  updates.feed = "http://localhost:47080/updates/appcast.json";
  auto controller = make(installed);
  controller->start();
  ASSERT_TRUE(controller->updaterController);
  EXPECT_EQ(updates.updatersStarted, 1);
  EXPECT_EQ(updates.delegate, controller.get());
  // After the registrations, before the start-up checks and the first refresh read the
  // supervisor's state.
  EXPECT_EQ(events.all(), (std::vector<std::string>{"status app: enabled", "status supervisor: enabled", "feed URL",
                                                     "start updater", "status supervisor: enabled",
                                                     "status supervisor: enabled", "status supervisor: enabled"}));
  core::updates::startUpdater(*controller);
  EXPECT_EQ(updates.updatersStarted, 1);

  EXPECT_EQ(qtLines(controller->menu),
            (std::vector<std::string>{"(disabled) Starting Vesprin Server\u2026", "---", "(disabled) Pause Vesprin Server",
                                      "Open supervisor log", "Check for Updates\u2026", "Uninstall Vesprin Server\u2026",
                                      "Quit menu [Ctrl+Q]"}));
  events.clear();
  controller->menu.actions()[4]->trigger();
  EXPECT_EQ(events.all(), std::vector<std::string>{"check for updates"});
}

TEST_F(Controller, TheAllowedChannelsFollowTheReleaseReadAfreshAtEachQuestion) {
  updates.feed = "http://localhost:47080/updates/appcast.json";
  auto controller = make(installed);
  controller->start();
  const auto& paths = controller->installation().paths;
  using Channels = std::set<std::string>;
  static const struct {
    const char* bundle;     // the bundle's release file; null: none
    const char* installed;  // the installed copy; null: none
    Channels allowed;
  } cases[] = {
      {R"({"channel":"beta"})", nullptr, {"beta"}},
      {R"({"channel":"Beta"})", nullptr, {}},
      {R"({"channel":"BETA"})", nullptr, {}},
      {R"({"channel":"stable"})", nullptr, {}},
      {R"({"channel":" beta"})", nullptr, {}},
      {R"({"defaultOrigin":"https://vesprin.example"})", R"({"channel":"beta"})", {}},  // the bundle's counts
      {nullptr, nullptr, {}},
      {nullptr, R"({"channel":"beta"})", {"beta"}},
      {R"({"channel":7})", R"({"channel":"beta"})", {"beta"}},  // undecodable: the installed copy
      {R"({"channel":"beta"})", nullptr, {"beta"}},  // again, after the others: nothing kept
      {nullptr, R"({"channel":"nightly"})", {}},
  };
  for (const auto& c : cases) {
    for (const auto& [file, content] : {std::pair{&paths.bundleReleaseFile, c.bundle}, {&paths.releaseFile, c.installed}}) {
      if (content != nullptr) vesprin_testing::writeFile(*file, content);
      else ::unlink(file->c_str());
    }
    EXPECT_EQ(updates.askAllowedChannels(), c.allowed) << (c.bundle ? c.bundle : "-") << " " << (c.installed ? c.installed : "-");
  }
}

TEST_F(Controller, AnUpdateReadyForTheQuitIsInstalledAtOnce) {
  updates.feed = "http://localhost:47080/updates/appcast.json";
  auto controller = make(installed);
  controller->start();
  events.clear();
  EXPECT_TRUE(updates.askInstallOnQuit());
  EXPECT_EQ(events.all(), std::vector<std::string>{"install update now"});  // before the answer
  // The framework ends the application after installing; the controller asks for nothing more.
  EXPECT_EQ(application.terminations, 0);
}

// The controller's window fields, each with its window's own close callback.
TEST_F(Controller, EachWindowFieldIsPresentExactlyWhileItsWindowIsOpen) {
  auto controller = make(installed);
  int closes = 0;
  bool pairedReported = true;

  auto setup = std::make_unique<onboarding::SetupWindowController>(windowContext(), *services.supervisor);
  setup->onClose = [&, c = QPointer<core::MenuController>(controller.get())] {
    ++closes;
    if (c) c->setupWindow.release();
  };
  setup->window()->show();
  controller->setupWindow.hold(std::move(setup));

  auto pairing = std::make_unique<Pairing::PairingWindowController>("https://vesprin.example", std::nullopt, windowContext());
  EXPECT_EQ(pairing->origin, "https://vesprin.example");
  pairing->onClose = [&, c = QPointer<core::MenuController>(controller.get())](bool paired) {
    ++closes;
    pairedReported = paired;
    if (c) c->pairingWindow.release();
  };
  pairing->window()->show();
  controller->pairingWindow.hold(std::move(pairing));

  QPointer<onboarding::SetupWindowController> setupShown = controller->setupWindow.get();
  controller->setupWindow->close();
  EXPECT_FALSE(controller->setupWindow);
  EXPECT_TRUE(controller->pairingWindow);
  controller->pairingWindow->window()->close();
  EXPECT_FALSE(controller->pairingWindow);
  EXPECT_EQ(closes, 2);
  EXPECT_FALSE(pairedReported);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(setupShown);

  // A window still open when the controller goes goes with it, calling nothing back.
  auto access = std::make_unique<onboarding::AccessWindowController>(windowContext());
  access->onClose = [&] { ++closes; };
  access->window()->show();
  QPointer<onboarding::AccessWindowController> accessShown = access.get();
  controller->accessWindow.hold(std::move(access));
  controller.reset();
  EXPECT_FALSE(accessShown);
  EXPECT_EQ(closes, 2);
}

// The image is drawn, and handed to the tray, only when what it shows changes; a look seen
// before is not drawn again.
TEST(StatusItem, TheImageChangesOnlyWithWhatItShows) {
  core::StatusItem item;
  item.setIcon(testIcon());
  item.apply({true, "", "Vesprin Server: Starting Vesprin Server\u2026", true});
  const auto starting = item.image().cacheKey();
  item.apply({true, "", "Vesprin Server: Vesprin Server needs your OK to run", true});
  EXPECT_EQ(item.image().cacheKey(), starting);
  EXPECT_EQ(item.toolTip(), "Vesprin Server: Vesprin Server needs your OK to run");
  item.apply({true, " Paused", "Vesprin Server: This Mac is not paired", true});
  EXPECT_NE(item.image().cacheKey(), starting);
  item.apply({true, "", "Vesprin Server: Starting Vesprin Server\u2026", true});
  EXPECT_EQ(item.image().cacheKey(), starting);
  EXPECT_EQ(item.toolTip(), "Vesprin Server: Starting Vesprin Server\u2026");
}

TEST(RenderStatusItem, TitleInkAndDimming) {
  const QColor ink(20, 20, 20);
  const auto inkColumns = [](const QImage& image, int from) {
    int columns = 0;
    for (int x = from; x < image.width(); ++x) {
      for (int y = 0; y < image.height(); ++y) {
        if (qAlpha(image.pixel(x, y)) > 0) {
          ++columns;
          break;
        }
      }
    }
    return columns;
  };
  const auto maxAlpha = [](const QImage& image) {
    int most = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) most = std::max(most, qAlpha(image.pixel(x, y)));
    return most;
  };
  const auto icon = testIcon();
  const auto plain = core::renderStatusItem({true, "", "t", false}, icon, ink, 22, 1.0);
  EXPECT_EQ(plain.size(), QSize(22, 22));
  const auto titled = core::renderStatusItem({true, " Paused", "t", false}, icon, ink, 22, 1.0);
  EXPECT_GT(titled.width(), 50);
  EXPECT_GT(inkColumns(titled, 22), 20);  // text after the icon
  EXPECT_EQ(QColor(titled.pixel(11, 11)).rgb() & 0xFFFFFF, ink.rgb() & 0xFFFFFF);  // the template drawn in the ink
  EXPECT_EQ(maxAlpha(titled), 255);
  const auto dimmed = core::renderStatusItem({true, " Paused", "t", true}, icon, ink, 22, 1.0);
  EXPECT_NEAR(maxAlpha(dimmed), 255 * core::dimmedOpacity, 2);
  const auto text = core::renderStatusItem({false, "Vesprin \u25CF", std::nullopt, false}, std::nullopt, ink, 22, 1.0);
  EXPECT_GT(inkColumns(text, 0), 40);
  // Twice the pixels at a device pixel ratio of 2.
  EXPECT_EQ(core::renderStatusItem({true, "", "t", false}, icon, ink, 22, 2.0).size(), QSize(44, 44));
}
