#include "menubar-app/platform/fakes/fakes.h"

#include <thread>

namespace fakes {

void Events::add(std::string event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<std::string> Events::all() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void Events::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

const char* stateName(platform::RegistrationState state) {
  switch (state) {
    case platform::RegistrationState::notRegistered: return "notRegistered";
    case platform::RegistrationState::enabled: return "enabled";
    case platform::RegistrationState::requiresApproval: return "requiresApproval";
    case platform::RegistrationState::notFound: return "notFound";
  }
  return "?";
}

platform::RegistrationState FakeRegistration::status() {
  ++statusReads_;
  if (pendingGone_ > 0) {
    --pendingGone_;
  } else if (pendingGone_ == 0) {
    state = platform::RegistrationState::notRegistered;
    pendingGone_ = -1;
  }
  events_.add("status " + name_ + ": " + stateName(state));
  return state;
}

foundation::Status FakeRegistration::registerService() {
  events_.add("register " + name_);
  if (registerError) {
    if (stateAfterFailedRegister) state = *stateAfterFailedRegister;
    return foundation::fail(*registerError);
  }
  state = stateAfterRegister;
  return {};
}

foundation::Status FakeRegistration::unregisterService() {
  events_.add("unregister " + name_);
  if (unregisterError) return foundation::fail(*unregisterError);
  state = platform::RegistrationState::notRegistered;
  return {};
}

void FakeRegistration::unregisterService(std::function<void(foundation::Status)> completion) {
  events_.add("unregister with completion " + name_);
  if (readsUntilGone > 0) {
    pendingGone_ = readsUntilGone;
  } else if (!unregisterError) {
    state = platform::RegistrationState::notRegistered;
  }
  if (!answerUnregistration) return;
  foundation::Status result = unregisterError ? foundation::Status(foundation::fail(*unregisterError)) : foundation::Status();
  std::thread([completion = std::move(completion), result] { completion(result); }).detach();
}

FakeServiceManagement::FakeServiceManagement(Events& events)
    : app(std::make_shared<FakeRegistration>("app", events)),
      supervisor(std::make_shared<FakeRegistration>("supervisor", events)),
      events_(events) {
  app->stateAfterRegister = platform::RegistrationState::enabled;
}

std::shared_ptr<platform::ServiceRegistration> FakeServiceManagement::daemon(const std::string& plistName) {
  daemonsAskedFor.push_back(plistName);
  return supervisor;
}

foundation::Status FakeServiceManagement::openLoginItemsSettings() {
  ++loginItemsSettingsOpened;
  events_.add("open login items settings");
  return {};
}

platform::ScriptRun FakeScriptExecution::runInProcess(const std::string& script) {
  {
    std::lock_guard lock(mutex_);
    scripts.push_back(script);
  }
  events_.add("script");
  if (whileRunning) whileRunning();
  std::lock_guard lock(mutex_);
  if (inProcessResults.empty()) return {};
  auto result = inProcessResults.front();
  inProcessResults.pop_front();
  return result;
}

platform::OsascriptRun FakeScriptExecution::runOsascript(const std::string& script) {
  std::function<void()> hold;
  {
    std::lock_guard lock(mutex_);
    scripts.push_back(script);
    events_.add("osascript");
    hold = whileOsascriptRuns;
  }
  if (hold) hold();
  std::lock_guard lock(mutex_);
  if (osascriptResults.empty()) return platform::OsascriptRun{true, 0, ""};
  auto result = osascriptResults.front();
  osascriptResults.pop_front();
  return result;
}

foundation::Status FakeWorkspace::openURL(const std::string& url) {
  openedURLs.push_back(url);
  events_.add("open URL " + url);
  return openError ? foundation::Status(foundation::fail(*openError)) : foundation::Status();
}

foundation::Status FakeWorkspace::openFile(const std::string& path) {
  openedFiles.push_back(path);
  events_.add("open file " + path);
  return openError ? foundation::Status(foundation::fail(*openError)) : foundation::Status();
}

void FakeWorkspace::openApplication(const std::string& bundle, const std::vector<std::string>& arguments,
                                    bool newInstance, std::function<void(foundation::Status)> completion) {
  opened.push_back(Opened{bundle, arguments, newInstance, {}});
  events_.add("open " + bundle);
  completion(openError ? foundation::Status(foundation::fail(*openError)) : foundation::Status());
}

void FakeWorkspace::openURLs(const std::vector<std::string>& urls, const std::string& bundle,
                             const std::vector<std::string>& arguments, bool newInstance,
                             std::function<void(foundation::Status)> completion) {
  opened.push_back(Opened{bundle, arguments, newInstance, urls});
  std::string event = "open " + bundle + " with";
  for (const auto& url : urls) event += " " + url;
  events_.add(event);
  completion(openError ? foundation::Status(foundation::fail(*openError)) : foundation::Status());
}

foundation::Status FakeWorkspace::revealInFinder(const std::string& path) {
  revealed.push_back(path);
  events_.add("reveal " + path);
  return {};
}

void FakeWorkspace::moveToTrash(const std::string& path,
                                std::function<void(foundation::Result<std::string>)> completion) {
  trashed.push_back(path);
  events_.add("trash " + path);
  if (trashError) return completion(foundation::fail(*trashError));
  const auto slash = path.find_last_of('/');
  completion("/Users/alex/.Trash/" + path.substr(slash == std::string::npos ? 0 : slash + 1));
}

std::optional<std::string> FakeWorkspace::fileIcon(const std::string& path) {
  const auto found = icons.find(path);
  if (found == icons.end()) return std::nullopt;
  return found->second;
}

std::vector<platform::WindowListEntry> FakeWindowList::onScreenWindows() {
  events_.add("window list");
  return windows;
}

int FakeAlerts::runModal(const platform::Alert& alert) {
  shown.push_back(alert);
  events_.add("alert: " + alert.message);
  if (whileShown) whileShown();
  if (answers.empty()) return 0;
  const int answer = answers.front();
  answers.pop_front();
  return answer;
}

void FakeSystemLog::write(const std::string& line) {
  lines.push_back(line);
  events_.add("log: " + line);
}

void FakeApplication::terminate() {
  ++terminations;
  events_.add("terminate");
}

void FakeApplication::activate() { events_.add("activate"); }

foundation::Status FakeUrlReception::start(std::function<void(const std::vector<std::string>&)> open,
                                           std::function<void()> activate) {
  events_.add("receive URLs");
  if (startError) return foundation::fail(*startError);
  open_ = std::move(open);
  activate_ = std::move(activate);
  return {};
}

void FakeUrlReception::stop() {
  events_.add("stop receiving URLs");
  open_ = nullptr;
  activate_ = nullptr;
}

void FakeUrlReception::deliver(const std::vector<std::string>& urls) {
  if (open_) open_(urls);
}

void FakeUrlReception::reopen() {
  if (activate_) activate_();
}

std::optional<bool> FakeUserDefaults::boolean(const std::string& key) {
  const auto it = booleans.find(key);
  if (it == booleans.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<std::string>> FakeUserDefaults::strings(const std::string& key) {
  const auto it = stringArrays.find(key);
  if (it == stringArrays.end()) return std::nullopt;
  return it->second;
}

foundation::Status FakeUserDefaults::setBoolean(const std::string& key, bool value) {
  stringArrays.erase(key);
  booleans[key] = value;
  return {};
}

foundation::Status FakeUserDefaults::setStrings(const std::string& key, const std::vector<std::string>& value) {
  booleans.erase(key);
  stringArrays[key] = value;
  return {};
}

void FakeUpdaterController::checkForUpdates() { events_.add("check for updates"); }

std::optional<std::string> FakeSoftwareUpdate::feedURL() {
  events_.add("feed URL");
  return feed;
}

std::unique_ptr<platform::UpdaterController> FakeSoftwareUpdate::startUpdater(platform::UpdaterDelegate& d) {
  events_.add("start updater");
  ++updatersStarted;
  delegate = &d;
  return std::make_unique<FakeUpdaterController>(events_);
}

std::set<std::string> FakeSoftwareUpdate::askAllowedChannels() {
  return delegate ? delegate->allowedChannels() : std::set<std::string>{};
}

bool FakeSoftwareUpdate::askInstallOnQuit() {
  return delegate && delegate->willInstallUpdateOnQuit([this] { events_.add("install update now"); });
}

platform::Ports FakePorts::ports() {
  return platform::Ports{&scripts, &services,   &workspace,          &alerts, &log, &defaults, &application,
                         &urls,    &pasteboard, &temporaryDirectory, &os,     &windows, &updates};
}

platform::ScriptRun scriptFailure(std::optional<long long> number, std::optional<std::string> message) {
  platform::ScriptRun run;
  run.kind = platform::ScriptRun::Kind::failed;
  run.number = number;
  run.message = std::move(message);
  return run;
}

}  // namespace fakes
