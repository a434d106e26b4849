// The Full Disk Access window and the helper drag tile, driven offscreen by their object names
// as a person would: the watch of the helper's status file, the buttons, the placement beside
// System Settings, the tile's presses and its drag, and what a screen reader reads.
#include "menubar-app/onboarding/access_window.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QUrl>

#include "menubar-app/core/tests/controller_fixture.h"
#include "menubar-app/onboarding/drag_tile.h"

using core_testing::spin;

namespace {

class AccessWindow : public core_testing::ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    // The bundle's own icon, for the window's logo.
    QImage icon(64, 64, QImage::Format_ARGB32);
    icon.fill(Qt::blue);
    vesprin_testing::writeFile(installed + "/Contents/Resources/AppIcon.png", "");
    ASSERT_TRUE(icon.save(QString::fromStdString(installed + "/Contents/Resources/AppIcon.png")));
    controller = make(installed);
    helperStatus = controller->paths().helperStatusFile;
  }

  std::unique_ptr<onboarding::AccessWindowController> open() {
    auto context = windowContext();
    context.appIcon = QPixmap(QString::fromStdString(installed + "/Contents/Resources/AppIcon.png"));
    auto window = std::make_unique<onboarding::AccessWindowController>(context);
    window->window()->show();
    return window;
  }

  template <typename T = QWidget>
  static T* child(const onboarding::AccessWindowController& window, const char* name) {
    return window.window()->findChild<T*>(name);
  }

  static QStringList visibleTexts(const onboarding::AccessWindowController& window) {
    QStringList texts;
    for (auto* label : window.window()->findChildren<QLabel*>())
      if (label->isVisibleTo(window.window()) && !label->text().isEmpty()) texts << label->text();
    return texts;
  }

  std::unique_ptr<core::MenuController> controller;
  std::string helperStatus;
};

}  // namespace

TEST_F(AccessWindow, WaitsUntilTheHelperReportsTheAccessThenNeverGoesBack) {
  auto window = open();
  ASSERT_TRUE(window->poll());
  EXPECT_TRUE(window->poll()->isActive());
  EXPECT_EQ(window->poll()->interval(), 1000);
  EXPECT_EQ(child<QLabel>(*window, "statusLabel")->text(), "Waiting for Full Disk Access\u2026");

  // Missing, half-written, and saying no: it keeps waiting.
  window->watch();
  vesprin_testing::writeFile(helperStatus, R"({"fullDiskAccess":tr)");
  window->watch();
  vesprin_testing::writeFile(helperStatus, R"({"fullDiskAccess":false,"checkedAt":"2025-01-01T00:00:00Z"})");
  window->watch();
  EXPECT_FALSE(window->granted());
  EXPECT_TRUE(child(*window, "helperTile"));

  vesprin_testing::writeFile(helperStatus, R"({"fullDiskAccess":true,"checkedAt":"2025-01-01T00:00:05Z"})");
  events.clear();
  window->watch();
  EXPECT_TRUE(window->granted());
  EXPECT_FALSE(window->poll()->isActive());
  EXPECT_EQ(events.all(), (std::vector<std::string>{"activate"}));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(visibleTexts(*window), (QStringList{"Full Disk Access is on",
                                                "Vesprin Server can now clean up after every agent session. It "
                                                "checks that sessions on this Mac are isolated next, by itself, in "
                                                "about a minute. You can close System Settings."}));
  EXPECT_FALSE(child(*window, "helperTile"));
  EXPECT_EQ(child<QLabel>(*window, "grantedCheck")->accessibleName(), "Granted");
  EXPECT_EQ(window->window()->width(), 400);

  vesprin_testing::writeFile(helperStatus, R"({"fullDiskAccess":false})");
  window->watch();
  EXPECT_TRUE(window->granted());
  EXPECT_TRUE(child(*window, "done"));

  // The watch's own timer finds the grant by itself too.
  vesprin_testing::writeFile(helperStatus, R"({"fullDiskAccess":true})");
  auto second = open();
  EXPECT_TRUE(vesprin_testing::eventually(
      [&] {
        spin(20);
        return second->granted();
      },
      3000));
}

TEST_F(AccessWindow, LaterStopsTheWatchAndClosesOnceDoneToo) {
  for (const char* button : {"later", "done"}) {
    auto window = open();
    int closes = 0;
    window->onClose = [&] { ++closes; };
    if (std::string(button) == "done") {
      vesprin_testing::writeFile(helperStatus, R"({"fullDiskAccess":true})");
      window->watch();
    }
    child<QPushButton>(*window, button)->click();
    EXPECT_EQ(closes, 1) << button;
    EXPECT_FALSE(window->window()->isVisible()) << button;
    EXPECT_FALSE(window->poll()->isActive()) << button;
    window->close();
    EXPECT_EQ(closes, 1) << button;
    ::unlink(helperStatus.c_str());
  }
}

TEST_F(AccessWindow, TheStepsFollowTheSystemsVersion) {
  const auto stepTexts = [&](const onboarding::AccessWindowController& window) {
    QStringList out;
    for (int i = 1; i <= 5; ++i)
      if (auto* text = window.window()->findChild<QLabel*>(QStringLiteral("step%1Text").arg(i))) out << text->text();
    return out;
  };
  os.version = {15, 0, 0};
  auto three = open();
  EXPECT_EQ(stepTexts(*three).size(), 3);
  EXPECT_EQ(stepTexts(*three).last(), "Enter your password if macOS asks.");
  os.version = {27, 3, 0};
  auto four = open();
  ASSERT_EQ(stepTexts(*four).size(), 4);
  EXPECT_TRUE(stepTexts(*four)[2].startsWith("If macOS asks what to allow, choose Bypass System Protections."));
  EXPECT_EQ(stepTexts(*four).last(), "Enter your password if macOS asks.");
  // As tall as what it holds, always 400 points wide.
  EXPECT_EQ(four->window()->width(), 400);
  EXPECT_GT(four->window()->height(), three->window()->height());
}

TEST_F(AccessWindow, OpenSystemSettingsOpensThePageAndPlacesTheWindowBesideIt) {
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  auto window = open();
  window->window()->move(10, 10);
  const int height = window->window()->height();
  windows.windows = {
      {"System Settings", 3, std::map<std::string, double>{{"X", 0}, {"Y", 0}, {"Width", 50}}},
      {"System Settings", 0, std::map<std::string, double>{{"X", 20}, {"Y", 40}, {"Width", 300}, {"Height", 500}}},
  };
  events.clear();
  child<QPushButton>(*window, "openSystemSettings")->click();
  EXPECT_EQ(workspace.openedURLs, (std::vector<std::string>{
                                "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles"}));
  // Three runs, over two seconds.
  EXPECT_TRUE(vesprin_testing::eventually(
      [&] {
        spin(20);
        const auto all = events.all();
        return std::count(all.begin(), all.end(), "window list") == 3;
      },
      4000));
  ASSERT_GE(screen.width(), 20 + 300 + 12 + 400);
  EXPECT_EQ(window->window()->pos(), QPoint(332, 40));
  EXPECT_EQ(window->window()->height(), height);

  // Too little room on the right: to its left, within the screen; no System Settings: it
  // stays.
  windows.windows = {{"System Settings", 0,
                      std::map<std::string, double>{{"X", double(screen.width() - 300)}, {"Y", 60}, {"Width", 300}}}};
  window->place();
  const int frameWidth = window->window()->frameGeometry().width();
  EXPECT_EQ(window->window()->pos(), QPoint(screen.width() - 300 - frameWidth - 12, 60));
  windows.windows = {{"Finder", 0, std::map<std::string, double>{{"X", 0}, {"Y", 0}, {"Width", 10}}}};
  window->place();
  EXPECT_EQ(window->window()->pos(), QPoint(screen.width() - 300 - frameWidth - 12, 60));
}

TEST_F(AccessWindow, TheFinderLinkRevealsTheHelper) {
  auto window = open();
  child<QPushButton>(*window, "showInFinder")->click();
  EXPECT_EQ(workspace.revealed, (std::vector<std::string>{dir / "Library/Application Support/Vesprin Server/Vesprin "
                                                                "Server Helper.app"}));
}

TEST_F(AccessWindow, EveryControlHasAnAccessibleNameAndRole) {
  const auto check = [](const onboarding::AccessWindowController& window, const QStringList& expected) {
    QStringList read;
    for (QWidget* widget : window.window()->findChildren<QWidget*>()) {
      if (!widget->isVisibleTo(window.window())) continue;
      QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
      ASSERT_TRUE(accessible);
      const auto role = accessible->role();
      const QString name = accessible->text(QAccessible::Name);
      if (role == QAccessible::Client) continue;  // plain containers
      EXPECT_FALSE(name.isEmpty()) << widget->objectName().toStdString() << " role " << role;
      if (role == QAccessible::Graphic || role == QAccessible::StaticText || role == QAccessible::Button ||
          role == QAccessible::ProgressBar || role == QAccessible::Grouping)
        read << QString::number(role) + ":" + name;
    }
    for (const auto& line : expected)
      EXPECT_TRUE(read.contains(line)) << line.toStdString() << " not in " << read.join(", ").toStdString();
  };
  const auto role = [](QAccessible::Role r, const QString& name) { return QString::number(r) + ":" + name; };
  auto window = open();
  EXPECT_EQ(QAccessible::queryAccessibleInterface(window->window())->text(QAccessible::Name),
            "Allow Full Disk Access");
  check(*window, {role(QAccessible::Graphic, "Vesprin Server"), role(QAccessible::StaticText, "Allow Full Disk Access"),
                  role(QAccessible::StaticText, "Step 1"), role(QAccessible::StaticText, "Click Open System Settings below."),
                  role(QAccessible::Grouping, "Vesprin Server Helper"), role(QAccessible::Graphic, "Drag"),
                  role(QAccessible::Button, "Show Vesprin Server Helper in Finder"),
                  role(QAccessible::ProgressBar, "Waiting"),
                  role(QAccessible::StaticText, "Waiting for Full Disk Access\u2026"),
                  role(QAccessible::Button, "Later"), role(QAccessible::Button, "Open System Settings")});
  vesprin_testing::writeFile(helperStatus, R"({"fullDiskAccess":true})");
  window->watch();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  check(*window, {role(QAccessible::Graphic, "Granted"), role(QAccessible::StaticText, "Full Disk Access is on"),
                  role(QAccessible::Button, "Done")});
}

TEST_F(AccessWindow, ShowAccessKeepsOneWindowAndRefreshesASecondAfterItCloses) {
  controller->start();
  spin();
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> later;
  controller->after = [&](std::chrono::milliseconds delay, std::function<void()> step) {
    later.emplace_back(delay, std::move(step));
  };
  controller->showAccess();
  ASSERT_TRUE(controller->accessWindow);
  QPointer<QWidget> first = controller->accessWindow->window();
  EXPECT_TRUE(first->isVisible());
  controller->showAccess();
  EXPECT_EQ(controller->accessWindow->window(), first.data());

  vesprin_testing::writeFile(controller->paths().statusFile,
                             R"({"paired":true,"state":"online","paused":true,"updatedAt":"t"})");
  vesprin_testing::writeFile(controller->paths().pausedFile, "");
  first->close();
  EXPECT_FALSE(controller->accessWindow);
  const auto resumeShown = [&] {
    for (const auto& item : controller->shownItems())
      if (item.title == "Resume Vesprin Server") return true;
    return false;
  };
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].first, std::chrono::milliseconds(1000));
  EXPECT_FALSE(resumeShown());
  later[0].second();
  EXPECT_TRUE(resumeShown());
}

TEST_F(AccessWindow, TheAccessSwitchOpensTheWindowAfterStartUp) {
  for (const bool withSwitch : {false, true}) {
    auto started = make(installed, withSwitch ? std::vector<std::string>{"--pair", "--access"}
                                              : std::vector<std::string>{"--accessible"});
    started->start();
    EXPECT_FALSE(started->accessWindow);  // queued, not opened during start()
    spin();
    EXPECT_EQ(bool(started->accessWindow), withSwitch);
  }
}

// --- The tile

TEST_F(AccessWindow, PressingAnywhereOnTheTileIsPressingTheTileAndNeverMovesTheWindow) {
  auto window = open();
  auto* tile = child<onboarding::AppDragTile>(*window, "helperTile");
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->width(), 344);
  EXPECT_EQ(tile->toolTip(), "Drag Vesprin Server Helper into the Full Disk Access list in System Settings");
  EXPECT_EQ(tile->cursor().shape(), Qt::OpenHandCursor);
  EXPECT_FALSE(tile->mouseDownCanMoveWindow());
  EXPECT_TRUE(tile->acceptsFirstMouse());
  for (const char* name : {"helperTileIcon", "helperTileName", "helperTileHint", "helperTileDragHint"}) {
    QWidget* part = tile->findChild<QWidget*>(name);
    ASSERT_TRUE(part) << name;
    const QPoint inParent = tile->mapToParent(part->geometry().center());
    EXPECT_EQ(tile->hitTest(inParent), tile) << name;
    EXPECT_EQ(tile->childAt(part->geometry().center()), nullptr) << name;  // the press goes to the tile
  }
  EXPECT_EQ(tile->hitTest(tile->geometry().topLeft() - QPoint(1, 1)), nullptr);
  EXPECT_EQ(tile->hitTest(tile->geometry().bottomRight() + QPoint(1, 1)), nullptr);

  // A press and a move on the tile leave the window where it was; on the background they move
  // it.
  tile->beginDraggingSession = [](QDrag&) {};
  const QPoint before = window->window()->pos();
  const QPoint onTile = tile->rect().center();
  QTest::mousePress(tile, Qt::LeftButton, {}, onTile);
  QMouseEvent move(QEvent::MouseMove, QPointF(onTile + QPoint(30, 20)), tile->mapToGlobal(QPointF(onTile + QPoint(30, 20))),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(tile, &move);
  QTest::mouseRelease(tile, Qt::LeftButton, {}, onTile + QPoint(30, 20));
  EXPECT_EQ(window->window()->pos(), before);

  // The background: the window's content view, which leaves presses to the window.
  QWidget* panel = window->window();
  QWidget* background = panel->childAt(QPoint(4, 4));
  ASSERT_TRUE(background);
  EXPECT_EQ(background->objectName(), "content");
  const QPoint at(4, 4);
  QTest::mousePress(background, Qt::LeftButton, {}, at);
  QMouseEvent drag(QEvent::MouseMove, QPointF(at + QPoint(30, 20)), background->mapToGlobal(QPointF(at + QPoint(30, 20))),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(background, &drag);
  QTest::mouseRelease(background, Qt::LeftButton, {}, at + QPoint(30, 20));
  EXPECT_EQ(window->window()->pos(), before + QPoint(30, 20));
}

TEST_F(AccessWindow, DraggingTheTileCarriesTheHelpersFileURLAndNothingInsideTheApplicationTakesIt) {
  const std::string helper = dir / "Library/Application Support/Vesprin Server/Vesprin Server Helper.app";
  auto window = open();
  auto* tile = child<onboarding::AppDragTile>(*window, "helperTile");
  ASSERT_TRUE(tile);

  // Another window of this application that would take any drop.
  struct Target : QWidget {
    Target() { setAcceptDrops(true); }
    void dragEnterEvent(QDragEnterEvent* event) override { event->acceptProposedAction(); }
    void dropEvent(QDropEvent* event) override { event->acceptProposedAction(); }
  } target;
  target.show();

  EXPECT_EQ(onboarding::AppDragTile::sourceOperations(true), Qt::CopyAction | Qt::LinkAction);
  EXPECT_EQ(onboarding::AppDragTile::sourceOperations(false), Qt::DropActions());

  int sessions = 0;
  tile->beginDraggingSession = [&](QDrag& drag) {
    ++sessions;
    const QMimeData* data = drag.mimeData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->urls(), (QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(helper))}));
    EXPECT_EQ(drag.pixmap().deviceIndependentSize().toSize(), QSize(48, 48));
    EXPECT_EQ(drag.hotSpot(), QPoint(24, 24));
    EXPECT_EQ(drag.source(), tile);

    // Dragged over this application's own window: refused there.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction | Qt::LinkAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&target, &enter);
    EXPECT_FALSE(enter.isAccepted());
    EXPECT_EQ(enter.dropAction(), Qt::IgnoreAction);
    // What some other drag carries is the target's business.
    QMimeData other;
    other.setText("x");
    QDragEnterEvent elsewhere(QPoint(5, 5), Qt::CopyAction, &other, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&target, &elsewhere);
    EXPECT_TRUE(elsewhere.isAccepted());
  };
  // A press while the window is inactive starts the drag at the first move.
  const QPoint onLabel = tile->findChild<QWidget*>("helperTileName")->geometry().center();
  QTest::mousePress(tile, Qt::LeftButton, {}, onLabel);
  QMouseEvent move(QEvent::MouseMove, QPointF(onLabel + QPoint(5, 0)), tile->mapToGlobal(QPointF(onLabel + QPoint(5, 0))),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(tile, &move);
  EXPECT_EQ(sessions, 1);
}

TEST_F(AccessWindow, TheTileShowsTheIconTheWorkspaceGivesOrTheGenericOne) {
  const std::string helper = dir / "Library/Application Support/Vesprin Server/Vesprin Server Helper.app";
  const std::string iconFile = dir / "icon.png";
  QImage red(128, 128, QImage::Format_ARGB32);
  red.fill(Qt::red);
  ASSERT_TRUE(red.save(QString::fromStdString(iconFile)));
  workspace.icons[helper] = iconFile;
  onboarding::AppDragTile withIcon(core::fileURL(helper), workspace);
  const QImage shown = withIcon.findChild<QLabel*>("helperTileIcon")->pixmap().toImage();
  EXPECT_EQ(shown.pixelColor(shown.width() / 2, shown.height() / 2), QColor(Qt::red));

  workspace.icons.clear();
  onboarding::AppDragTile generic(core::fileURL(helper), workspace);
  EXPECT_FALSE(generic.findChild<QLabel*>("helperTileIcon")->pixmap().isNull());
  EXPECT_NE(generic.findChild<QLabel*>("helperTileIcon")->pixmap().toImage().pixelColor(20, 20), QColor(Qt::red));
}

