#include "macsim/settings/settings_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>
#include <QUrl>

#include <mutex>

#include <gtest/gtest.h>

#include "foundation/testing/testing.h"
#include "macsim/workspace/workspace.h"

namespace macsim::settings {
namespace {

// The root service as System Settings sees it, changed by the calls it gets.
class FakeService : public SettingsService {
 public:
  struct Call {
    std::string op, subject, prompt, display;
  };

  foundation::Result<std::vector<Registration>> registrations() override {
    std::lock_guard lock(mutex);
    return regs;
  }
  Outcome approve(const Registration& r, const std::string& prompt, const std::string& display) override {
    return change("approve", r.bundle, prompt, display, [&] { stateOf(r) = "enabled"; });
  }
  Outcome disapprove(const Registration& r) override {
    return change("disapprove", r.bundle, "", "", [&] { stateOf(r) = "requiresApproval"; }, false);
  }
  foundation::Result<std::vector<AccessEntry>> fullDiskAccess() override {
    std::lock_guard lock(mutex);
    return entries;
  }
  Outcome grant(const std::string& path, const std::string& prompt, const std::string& display) override {
    return change("grant", path, prompt, display, [&] {
      for (auto& e : entries)
        if (e.path == path) return void(e.enabled = true);
      entries.push_back({path, true});
    });
  }
  Outcome revoke(const std::string& path, const std::string& prompt, const std::string& display) override {
    return change("revoke", path, prompt, display, [&] {
      for (auto& e : entries)
        if (e.path == path) e.enabled = false;
    });
  }
  Outcome remove(const std::string& path, const std::string& prompt, const std::string& display) override {
    return change("remove", path, prompt, display, [&] {
      std::erase_if(entries, [&](const AccessEntry& e) { return e.path == path; });
    });
  }

  std::vector<Call> calls() {
    std::lock_guard lock(mutex);
    return made;
  }
  template <typename F>
  void edit(F f) {
    std::lock_guard lock(mutex);
    f();
  }

  std::mutex mutex;
  std::vector<Registration> regs;
  std::vector<AccessEntry> entries;
  Outcome nextApproval = Outcome::done();  // what the administrator's dialog answers

 private:
  std::string& stateOf(const Registration& r) {
    for (auto& reg : regs)
      if (reg.bundle == r.bundle && reg.plist == r.plist) return reg.state;
    static std::string none;
    return none;
  }
  template <typename F>
  Outcome change(const char* op, const std::string& subject, const std::string& prompt, const std::string& display,
                 F apply, bool asks = true) {
    std::lock_guard lock(mutex);
    made.push_back({op, subject, prompt, display});
    const Outcome outcome = asks ? nextApproval : Outcome::done();
    if (outcome.kind == Outcome::Kind::Done) apply();
    return outcome;
  }
  std::vector<Call> made;
};

const std::string app = "/Applications/Vesprin Server.app";
const std::string plist = "com.vesprin.server.supervisor.plist";
const QString switchName = QString::fromStdString("allowInBackground:" + app + ":" + plist);

class SettingsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service.regs = {{"daemon", app, plist, "requiresApproval", ""}, {"loginItem", app, std::nullopt, "enabled", ""}};
    SettingsWindow::Options options;
    options.display = ":42";
    options.pollMs = 100;
    options.chooseApplications = [this](QWidget*) { return chosen; };
    window = std::make_unique<SettingsWindow>(service, options);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }

  void TearDown() override {
    // A read or change under way still uses the service: let it end before the service goes.
    window.reset();
    QThreadPool::globalInstance()->waitForDone();
  }

  template <typename T = QAbstractButton>
  T* find(const QString& name) {
    T* found = nullptr;
    vesprin_testing::eventually([&] {
      QApplication::processEvents();
      found = window->findChild<T*>(name);
      return found != nullptr && found->isVisible();
    }, 3000);
    return found;
  }
  bool eventually(const std::function<bool()>& condition) {
    return vesprin_testing::eventually([&] {
      QApplication::processEvents();
      return condition();
    }, 5000);
  }

  FakeService service;
  QStringList chosen;
  std::unique_ptr<SettingsWindow> window;
};

TEST_F(SettingsWindowTest, AddressesOpenTheirPanesAndUnknownOnesKeepThePane) {
  static const struct {
    const char* address;
    Pane pane;
    const char* title;
  } cases[] = {
      {workspace::loginItemsSettingsURL, Pane::LoginItems, "Login Items & Extensions"},
      {workspace::fullDiskAccessSettingsURL, Pane::FullDiskAccess, "Full Disk Access"},
      {"x-apple.systempreferences:com.apple.Nothing-Settings.extension", Pane::FullDiskAccess, "Full Disk Access"},
      {workspace::privacySettingsURL, Pane::PrivacySecurity, "Privacy & Security"},
  };
  for (const auto& c : cases) {
    window->openAddress(c.address);
    EXPECT_EQ(window->currentPane().pane, c.pane) << c.address;
    EXPECT_EQ(window->windowTitle(), c.title);
    EXPECT_EQ(window->findChild<QLabel*>("paneTitle")->text(), c.title);
  }
  // From Privacy & Security, its Full Disk Access row; back leads to the overview.
  QTest::mouseClick(find("privacyCategory:Privacy_AllFiles"), Qt::LeftButton);
  EXPECT_EQ(window->currentPane().pane, Pane::FullDiskAccess);
  QTest::mouseClick(window->findChild<QToolButton*>("back"), Qt::LeftButton);
  EXPECT_EQ(window->currentPane().pane, Pane::PrivacySecurity);
}

TEST_F(SettingsWindowTest, AllowInTheBackgroundAsksAnAdministratorThenEnables) {
  window->openAddress(workspace::loginItemsSettingsURL);
  QAbstractButton* toggle = find(switchName);
  ASSERT_NE(toggle, nullptr);
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_NE(window->findChild<QWidget*>(QString::fromStdString("openAtLogin:" + app)), nullptr);

  // Cancelled at the dialog: nothing changes and the switch goes back.
  service.edit([&] { service.nextApproval = Outcome::canceled(); });
  QTest::mouseClick(toggle, Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return service.calls().size() == 1; }));
  ASSERT_TRUE(eventually([&] {
    auto* now = window->findChild<QAbstractButton*>(switchName);
    return now && now->isEnabled() && !now->isChecked();
  }));
  EXPECT_EQ(service.registrations()->at(0).state, "requiresApproval");

  service.edit([&] { service.nextApproval = Outcome::done(); });
  QTest::mouseClick(find(switchName), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] {
    auto* now = window->findChild<QAbstractButton*>(switchName);
    return now && now->isEnabled() && now->isChecked();
  }));
  const auto calls = service.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].op, "approve");
  EXPECT_EQ(calls[1].subject, app);
  EXPECT_EQ(calls[1].prompt, changePrompt);
  EXPECT_EQ(calls[1].display, ":42");
  EXPECT_EQ(service.registrations()->at(0).state, "enabled");

  // Off: requires approval again, without a password.
  QTest::mouseClick(find(switchName), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return service.registrations()->at(0).state == "requiresApproval"; }));
  EXPECT_EQ(service.calls().back().op, "disapprove");
  EXPECT_EQ(service.calls().back().prompt, "");
}

TEST_F(SettingsWindowTest, FollowsChangesMadeElsewhereAndShowsRefusals) {
  window->openAddress(workspace::loginItemsSettingsURL);
  ASSERT_NE(find(switchName), nullptr);
  service.edit([&] { service.regs[0].state = "enabled"; });  // macsimctl approve, say
  ASSERT_TRUE(eventually([&] {
    auto* now = window->findChild<QAbstractButton*>(switchName);
    return now && now->isChecked();
  }));

  service.edit([&] { service.nextApproval = Outcome::failed("The administrator user name or password was incorrect."); });
  service.edit([&] { service.regs[0].state = "requiresApproval"; });
  ASSERT_TRUE(eventually([&] {
    auto* now = window->findChild<QAbstractButton*>(switchName);
    return now && !now->isChecked();
  }));
  QTest::mouseClick(find(switchName), Qt::LeftButton);
  auto* message = window->findChild<QLabel*>("loginItemsMessage");
  ASSERT_TRUE(eventually([&] { return message->isVisible(); }));
  EXPECT_EQ(message->text(), "The change was not made: The administrator user name or password was incorrect.");
  EXPECT_EQ(service.registrations()->at(0).state, "requiresApproval");
}

TEST_F(SettingsWindowTest, FullDiskAccessTakesDroppedApplicationsAndChangesEntries) {
  vesprin_testing::TempDir dir{"macsim-settings"};
  const std::string helper = dir / "Vesprin Server Helper.app";
  vesprin_testing::writeFile(helper + "/Contents/Info.plist",
                             "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                             "<string>com.vesprin.server.helper</string><key>CFBundleName</key>"
                             "<string>Vesprin Server Helper</string></dict></plist>");
  vesprin_testing::writeFile(dir / "notes.txt", "x");
  vesprin_testing::writeFile(dir / "Other.app/Contents/Info.plist", "x");
  service.edit([&] { service.entries = {{"/Applications/Terminal.app", true}}; });
  window->openAddress(workspace::fullDiskAccessSettingsURL);
  auto* list = find<ApplicationDropList>("fullDiskAccessList");
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(eventually([&] { return list->count() == 1; }));

  // What is no application is refused at the border; the helper bundle is taken.
  const auto dragOnto = [&](const std::vector<std::string>& paths) {
    QMimeData data;
    QList<QUrl> urls;
    for (const auto& path : paths) urls << QUrl::fromLocalFile(QString::fromStdString(path));
    data.setUrls(urls);
    const QPoint at = list->viewport()->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent drop(at, Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &drop);
    return drop.isAccepted() && drop.dropAction() == Qt::CopyAction;
  };
  EXPECT_FALSE(dragOnto({dir / "notes.txt"}));
  EXPECT_FALSE(dragOnto({helper, dir / "notes.txt"}));
  EXPECT_FALSE(dragOnto({dir / "Missing.app"}));
  EXPECT_TRUE(service.calls().empty());
  EXPECT_TRUE(dragOnto({helper}));
  ASSERT_TRUE(eventually([&] { return list->count() == 2; }));
  ASSERT_EQ(service.calls().size(), 1u);
  EXPECT_EQ(service.calls()[0].op, "grant");
  EXPECT_EQ(service.calls()[0].subject, helper);
  EXPECT_EQ(service.calls()[0].prompt, changePrompt);
  auto* helperSwitch = find(QString::fromStdString("fullDiskAccess:" + helper));
  ASSERT_NE(helperSwitch, nullptr);
  EXPECT_TRUE(helperSwitch->isChecked());
  EXPECT_EQ(window->findChild<QWidget*>(QString::fromStdString("fullDiskAccessRow:" + helper))
                ->findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly) != nullptr,
            true);

  // Its switch off keeps the entry, disabled.
  QTest::mouseClick(helperSwitch, Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return service.fullDiskAccess()->at(1) == AccessEntry{helper, false}; }));
  EXPECT_EQ(service.calls().back().op, "revoke");

  // "+" with the chooser, "−" on the selected row.
  chosen = {QString::fromStdString(dir / "Other.app")};
  QTest::mouseClick(window->findChild<QToolButton*>("addApplication"), Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return list->count() == 3; }));
  auto* remove = window->findChild<QToolButton*>("removeApplication");
  EXPECT_FALSE(remove->isEnabled());
  list->setCurrentRow(0);
  ASSERT_TRUE(remove->isEnabled());
  QTest::mouseClick(remove, Qt::LeftButton);
  ASSERT_TRUE(eventually([&] { return list->count() == 2; }));
  EXPECT_EQ(service.calls().back().op, "remove");
  EXPECT_EQ(service.calls().back().subject, "/Applications/Terminal.app");
}

}  // namespace
}  // namespace macsim::settings
