#include <QApplication>
#include <QLabel>
#include <QTest>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/testing/testing.h"
#include "macsim/workspace/finder/finder_window.h"
#include "macsim/workspace/ui/standin.h"
#include "macsim/workspace/viewer/viewer_window.h"

namespace macsim {
namespace {

bool eventually(const std::function<bool()>& condition) {
  return vesprin_testing::eventually([&] {
    QApplication::processEvents();
    return condition();
  }, 5000);
}

TEST(Finder, RevealsAnItemSelectedInItsFolder) {
  static const struct {
    const char* path;
    const char* folder;
    const char* name;
  } targets[] = {
      {"/Library/Application Support/Vesprin Server/Vesprin Server Helper.app",
       "/Library/Application Support/Vesprin Server", "Vesprin Server Helper.app"},
      {"/Applications/Vesprin Server.app/", "/Applications", "Vesprin Server.app"},
      {"/Users", "/", "Users"},
  };
  for (const auto& t : targets) {
    const auto target = finder::revealTarget(t.path);
    EXPECT_EQ(target.folder.toStdString(), t.folder) << t.path;
    EXPECT_EQ(target.name.toStdString(), t.name) << t.path;
  }

  vesprin_testing::TempDir dir{"macsim-finder"};
  for (const char* name : {"a.txt", "Vesprin Server Helper.app/Contents/Info.plist", "z.log"})
    vesprin_testing::writeFile(dir / name, "x");
  QStringList opened;
  finder::FinderWindow window(QString::fromStdString(dir.path()), [&](const QString& path) { opened << path; });
  window.select({"Vesprin Server Helper.app"});
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_TRUE(eventually([&] { return window.selectedNames() == QStringList{"Vesprin Server Helper.app"}; }));
  EXPECT_FALSE(window.selectionOnScreen().isEmpty());
  EXPECT_EQ(window.windowTitle().toStdString(), std::filesystem::path(dir.path()).filename().string());
}

// The status bar counts what the folder holds, "1 item" in the singular.
TEST(Finder, CountsItsItems) {
  for (const int count : {1, 3}) {
    vesprin_testing::TempDir dir{"macsim-finder"};
    for (int i = 0; i < count; ++i) vesprin_testing::writeFile(dir / ("f" + std::to_string(i)), "x");
    finder::FinderWindow window(QString::fromStdString(dir.path()), [](const QString&) {});
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* status = window.findChild<QLabel*>("finderStatus");
    ASSERT_NE(status, nullptr);
    const QString wanted = count == 1 ? "1 item" : "3 items";
    EXPECT_TRUE(eventually([&] { return status->text() == wanted; })) << status->text().toStdString();
  }
}

// However far the selection lies, the window shows whole rows: no icon without its name, no row
// cut at the top. Command-W closes the window.
TEST(Finder, ShowsWholeRowsWhereverTheSelectionIs) {
  vesprin_testing::TempDir dir{"macsim-finder"};
  QStringList names;
  for (int i = 0; i < 14; ++i) names << QString("item-%1.json").arg(i, 2, 10, QChar('0'));
  for (const QString& name : names) vesprin_testing::writeFile(dir / name.toStdString(), "x");
  for (const QString& wanted : {names.first(), names[6], names.last()}) {
    finder::FinderWindow window(QString::fromStdString(dir.path()), [](const QString&) {});
    window.select({wanted});
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* view = window.findChild<QListView*>("finderItems");
    ASSERT_NE(view, nullptr);
    // The folder read to its end and laid out (the model fills in batches, the view lays out later).
    const auto shownItems = [&] {
      QList<QRect> items;
      for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row) {
        const QRect item = view->visualRect(view->model()->index(row, 0, view->rootIndex()));
        if (item.intersects(view->viewport()->rect())) items << item;
      }
      return items;
    };
    ASSERT_TRUE(eventually([&] {
      return view->model()->rowCount(view->rootIndex()) == names.size() &&
             window.selectedNames() == QStringList{wanted} && shownItems().size() >= 8;
    })) << wanted.toStdString() << ": " << shownItems().size() << " items shown";
    for (const QRect& item : shownItems())
      EXPECT_TRUE(view->viewport()->rect().contains(item)) << wanted.toStdString() << ": an item is cut";
    EXPECT_FALSE(window.selectionOnScreen().isEmpty()) << wanted.toStdString();

    QTest::keySequence(&window, QKeySequence::Close);
    EXPECT_TRUE(eventually([&] { return !window.isVisible(); }));
  }
}

// A second start of one of our applications hands what it was started for to the first.
TEST(Standin, ASecondInstanceHandsItsRequestToTheRunningOne) {
  vesprin_testing::TempDir dir{"macsim-standin"};
  ::mkdir((dir / "run").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  bool handedOver = true;
  QString error;
  auto first = standin::ChannelListener::claim("com.apple.systempreferences", {}, handedOver, error);
  ASSERT_NE(first, nullptr) << error.toStdString();
  EXPECT_FALSE(handedOver);
  QStringList received;
  QObject::connect(first.get(), &standin::ChannelListener::urlsOpened, [&](const QStringList& urls) { received << urls; });

  // The second claim blocks on its answer, which the first serves on the main loop: send it from
  // a thread.
  std::unique_ptr<standin::ChannelListener> second;
  std::thread starter([&] {
    second = standin::ChannelListener::claim(
        "com.apple.systempreferences",
        standin::ChannelListener::handOverOf({"x-apple.systempreferences:com.apple.LoginItems-Settings.extension"}),
        handedOver, error);
  });
  ASSERT_TRUE(eventually([&] { return !received.isEmpty(); }));
  starter.join();
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(handedOver);
  EXPECT_EQ(received, QStringList{"x-apple.systempreferences:com.apple.LoginItems-Settings.extension"});
}

TEST(Viewer, ShowsTheEndOfALongFileFromALineStart) {
  const QByteArray bytes = "first line that is cut\nsecond\nthird \xff\n";
  viewer::Shown shown = viewer::shownText(bytes, 20);
  EXPECT_TRUE(shown.cut);
  EXPECT_EQ(shown.text.toStdString(), "second\nthird \xEF\xBF\xBD\n");
  shown = viewer::shownText(bytes, 1000);
  EXPECT_FALSE(shown.cut);
  EXPECT_TRUE(shown.text.startsWith("first line"));
}

TEST(Viewer, ConsoleFollowsALogAsItGrows) {
  vesprin_testing::TempDir dir{"macsim-viewer"};
  const std::string log = dir / "supervisor.log";
  vesprin_testing::writeFile(log, "{\"event\":\"started\"}\n");
  viewer::ViewerWindow window(QString::fromStdString(log), true);
  window.show();
  EXPECT_EQ(window.windowTitle(), "supervisor.log");
  EXPECT_EQ(window.text(), "{\"event\":\"started\"}\n");
  std::ofstream(log, std::ios::app) << "{\"event\":\"installed\"}\n";
  EXPECT_TRUE(eventually([&] { return window.text().endsWith("{\"event\":\"installed\"}\n"); }));
}

}  // namespace
}  // namespace macsim
