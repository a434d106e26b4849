// Recording fakes of every port, for tests: each records what it was asked in a shared event
// list (so a test can assert the order across ports) and answers what the test scripted.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "menubar-app/platform/alerts.h"
#include "menubar-app/platform/application.h"
#include "menubar-app/platform/os_version.h"
#include "menubar-app/platform/pasteboard.h"
#include "menubar-app/platform/ports.h"
#include "menubar-app/platform/script_execution.h"
#include "menubar-app/platform/service_registration.h"
#include "menubar-app/platform/software_update.h"
#include "menubar-app/platform/system_log.h"
#include "menubar-app/platform/temporary_directory.h"
#include "menubar-app/platform/url_reception.h"
#include "menubar-app/platform/user_defaults.h"
#include "menubar-app/platform/window_list.h"
#include "menubar-app/platform/workspace.h"

namespace fakes {

// What the fakes were asked, in order, one line each ("alert: MESSAGE", "register: NAME", …).
class Events {
 public:
  void add(std::string event);
  std::vector<std::string> all() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

class FakeRegistration : public platform::ServiceRegistration {
 public:
  FakeRegistration(std::string name, Events& events) : name_(std::move(name)), events_(events) {}

  platform::RegistrationState status() override;
  foundation::Status registerService() override;
  foundation::Status unregisterService() override;
  void unregisterService(std::function<void(foundation::Status)> completion) override;

  // Scripted behaviour.
  platform::RegistrationState state = platform::RegistrationState::notRegistered;
  platform::RegistrationState stateAfterRegister = platform::RegistrationState::requiresApproval;
  std::optional<std::string> registerError;    // set: registerService fails with it
  // Set with registerError: the failed registration still leaves this state (a release that
  // records a daemon needing approval and reports an error all the same).
  std::optional<platform::RegistrationState> stateAfterFailedRegister;
  std::optional<std::string> unregisterError;  // set: both unregistrations fail with it
  bool answerUnregistration = true;            // false: the completion is never called
  // Reads of status() left before an unregistration shows as notRegistered (a job still ending).
  int readsUntilGone = 0;

  int statusReads() const { return statusReads_; }

 private:
  std::string name_;
  Events& events_;
  int statusReads_ = 0;
  int pendingGone_ = -1;
};

class FakeServiceManagement : public platform::ServiceManagement {
 public:
  explicit FakeServiceManagement(Events& events);
  std::shared_ptr<platform::ServiceRegistration> mainApp() override { return app; }
  std::shared_ptr<platform::ServiceRegistration> daemon(const std::string& plistName) override;
  foundation::Status openLoginItemsSettings() override;

  std::shared_ptr<FakeRegistration> app;
  std::shared_ptr<FakeRegistration> supervisor;
  std::vector<std::string> daemonsAskedFor;
  int loginItemsSettingsOpened = 0;

 private:
  Events& events_;
};

class FakeScriptExecution : public platform::ScriptExecution {
 public:
  explicit FakeScriptExecution(Events& events) : events_(events) {}
  platform::ScriptRun runInProcess(const std::string& script) override;
  platform::OsascriptRun runOsascript(const std::string& script) override;

  std::deque<platform::ScriptRun> inProcessResults;  // empty: success
  std::deque<platform::OsascriptRun> osascriptResults;
  std::vector<std::string> scripts;
  std::function<void()> whileRunning;  // called during an in-process run, as the dialog is up
  // Called on the child's thread before it answers (a test holds the run there).
  std::function<void()> whileOsascriptRuns;

 private:
  std::mutex mutex_;
  Events& events_;
};

class FakeWorkspace : public platform::Workspace {
 public:
  explicit FakeWorkspace(Events& events) : events_(events) {}
  foundation::Status openURL(const std::string& url) override;
  foundation::Status openFile(const std::string& path) override;
  void openApplication(const std::string& bundle, const std::vector<std::string>& arguments, bool newInstance,
                       std::function<void(foundation::Status)> completion) override;
  void openURLs(const std::vector<std::string>& urls, const std::string& bundle, const std::vector<std::string>& arguments,
                bool newInstance, std::function<void(foundation::Status)> completion) override;

  // Applications opened (with the URLs handed to them, if any).
  struct Opened {
    std::string bundle;
    std::vector<std::string> arguments;
    bool newInstance = false;
    std::vector<std::string> urls;
  };
  foundation::Status revealInFinder(const std::string& path) override;
  void moveToTrash(const std::string& path, std::function<void(foundation::Result<std::string>)> completion) override;
  std::optional<std::string> fileIcon(const std::string& path) override;

  std::vector<Opened> opened;
  std::vector<std::string> openedURLs;   // by openURL
  std::vector<std::string> openedFiles;  // by openFile
  std::optional<std::string> openError;  // set: every open fails with it
  std::vector<std::string> revealed;
  std::vector<std::string> trashed;
  std::optional<std::string> trashError;     // set: moveToTrash fails with it
  std::map<std::string, std::string> icons;  // path → icon file; others have none

 private:
  Events& events_;
};

class FakeAlerts : public platform::Alerts {
 public:
  explicit FakeAlerts(Events& events) : events_(events) {}
  int runModal(const platform::Alert& alert) override;

  std::vector<platform::Alert> shown;
  std::deque<int> answers;            // empty: the first button
  std::function<void()> whileShown;   // called while "on screen", before it is answered

 private:
  Events& events_;
};

class FakeSystemLog : public platform::SystemLog {
 public:
  explicit FakeSystemLog(Events& events) : events_(events) {}
  void write(const std::string& line) override;
  std::vector<std::string> lines;

 private:
  Events& events_;
};

class FakeApplication : public platform::Application {
 public:
  explicit FakeApplication(Events& events) : events_(events) {}
  void terminate() override;
  void activate() override;
  int terminations = 0;

 private:
  Events& events_;
};

// Hands a test's URLs and reopen requests to what start() was given, as the system would.
class FakeUrlReception : public platform::UrlReception {
 public:
  explicit FakeUrlReception(Events& events) : events_(events) {}
  foundation::Status start(std::function<void(const std::vector<std::string>&)> open,
                           std::function<void()> activate) override;

  void stop() override;

  // Delivers as the system does; nothing happens before start() or after stop().
  void deliver(const std::vector<std::string>& urls);
  void reopen();
  bool receiving() const { return open_ != nullptr; }

  std::optional<std::string> startError;  // set: start() fails with it and receives nothing

 private:
  Events& events_;
  std::function<void(const std::vector<std::string>&)> open_;
  std::function<void()> activate_;
};

class FakeUserDefaults : public platform::UserDefaults {
 public:
  std::optional<bool> boolean(const std::string& key) override;
  std::optional<std::vector<std::string>> strings(const std::string& key) override;
  foundation::Status setBoolean(const std::string& key, bool value) override;
  foundation::Status setStrings(const std::string& key, const std::vector<std::string>& value) override;

  std::map<std::string, bool> booleans;
  std::map<std::string, std::vector<std::string>> stringArrays;
};

class FakeOsVersion : public platform::OsVersion {
 public:
  platform::OperatingSystemVersion operatingSystemVersion() override { return version; }
  platform::OperatingSystemVersion version{15, 0, 0};
};

class FakeWindowList : public platform::WindowList {
 public:
  explicit FakeWindowList(Events& events) : events_(events) {}
  std::vector<platform::WindowListEntry> onScreenWindows() override;
  std::vector<platform::WindowListEntry> windows;

 private:
  Events& events_;
};

class FakeUpdaterController : public platform::UpdaterController {
 public:
  explicit FakeUpdaterController(Events& events) : events_(events) {}
  void checkForUpdates() override;

 private:
  Events& events_;
};

// Answers the feed address the test gives and keeps the delegate of the updater it starts, so
// that a test asks the delegate's questions as the framework would.
class FakeSoftwareUpdate : public platform::SoftwareUpdate {
 public:
  explicit FakeSoftwareUpdate(Events& events) : events_(events) {}
  std::optional<std::string> feedURL() override;
  std::unique_ptr<platform::UpdaterController> startUpdater(platform::UpdaterDelegate& delegate) override;

  // The framework's questions to the last updater's delegate (none before an updater was
  // started: the empty set, false); the install-now action handed over records
  // "install update now".
  std::set<std::string> askAllowedChannels();
  bool askInstallOnQuit();

  std::optional<std::string> feed;
  int updatersStarted = 0;
  platform::UpdaterDelegate* delegate = nullptr;

 private:
  Events& events_;
};

class FakePasteboard : public platform::Pasteboard {
 public:
  std::optional<std::string> text() override { return contents; }
  std::optional<std::string> contents;  // absent: no text on it
};

class FakeTemporaryDirectory : public platform::TemporaryDirectory {
 public:
  explicit FakeTemporaryDirectory(std::string directory) : directory(std::move(directory)) {}
  std::string path() override { return directory; }
  std::string directory;
};

// Every fake at once, sharing one event list, as most tests of the shell want them.
struct FakePorts {
  platform::Ports ports();

  Events events;
  FakeScriptExecution scripts{events};
  FakeServiceManagement services{events};
  FakeWorkspace workspace{events};
  FakeAlerts alerts{events};
  FakeSystemLog log{events};
  FakeUserDefaults defaults;
  FakeApplication application{events};
  FakeUrlReception urls{events};
  FakePasteboard pasteboard;
  FakeTemporaryDirectory temporaryDirectory{"/tmp/"};
  FakeOsVersion os;
  FakeWindowList windows{events};
  FakeSoftwareUpdate updates{events};
};

// An in-process run that failed with `number` and `message`, as the scripting system reports it.
platform::ScriptRun scriptFailure(std::optional<long long> number, std::optional<std::string> message);

const char* stateName(platform::RegistrationState state);

}  // namespace fakes
