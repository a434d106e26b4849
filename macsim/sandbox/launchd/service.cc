#include "macsim/sandbox/launchd/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/file_io.h"
#include "foundation/json.h"
#include "foundation/process.h"
#include "foundation/text.h"
#include "macsim/sandbox/launchd/access.h"
#include "macsim/sandbox/launchd/approval.h"
#include "macsim/sandbox/launchd/plist.h"
#include "macsim/sandbox/launchd/registrations.h"
#include "macsim/sandbox/launchd/schedule.h"
#include "macsim/sandbox/launchd/spawn.h"

namespace macsim::launchd {

namespace {

using foundation::Json;

constexpr std::size_t maxPlistSize = 1u << 20;
constexpr std::size_t maxRequestLine = 1u << 20;
constexpr std::size_t maxCapturedError = 1u << 20;
constexpr int shutdownGraceMs = 5000;
const std::string jobPath = std::string("PATH=") + foundation::systemPath;
// Poll owners of dialogs' pipes count down from here (authorizations' from -1000).
constexpr int dialogOwnerBase = -1000000;

std::int64_t nowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void log(const std::string& message) {
  const std::string line = foundation::iso8601UTC(std::time(nullptr)) + " launchd: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNs = 0;
  bool operator==(const FileIdentity&) const = default;
  auto operator<=>(const FileIdentity&) const = default;
};

FileIdentity identityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool directoryHasEntries(const std::string& path) {
  DIR* directory = ::opendir(path.c_str());
  if (!directory) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      found = true;
      break;
    }
  }
  ::closedir(directory);
  return found;
}

// `path` with links resolved when it exists, else as written (normalized).
std::string canonicalPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved)) return resolved;
  return normalizeAbsolute(path).value_or(path);
}

std::string registrationId(const RegistrationKey& key) {
  return key.kind == Kind::Daemon ? "daemon:" + key.bundle + "//" + key.plist
                                  : "loginItem:" + key.bundle + "//" + std::to_string(key.user);
}

std::string daemonPlistPath(const RegistrationKey& key) {
  return key.bundle + "/Contents/Library/LaunchDaemons/" + key.plist;
}

enum class Source { Registration, File, Bootstrap };

const char* sourceName(Source source) {
  switch (source) {
    case Source::Registration: return "registration";
    case Source::File: return "file";
    case Source::Bootstrap: return "bootstrap";
  }
  return "file";
}

struct Job {
  std::string domain = "system";
  std::optional<uid_t> user;                // gui domains: whose job it is
  JobDefinition definition;
  Source source = Source::File;
  std::optional<std::string> bundle;        // registered daemons: BundleProgram's base
  std::optional<RegistrationKey> registration;
  std::string plistPath;
  FileIdentity identity;                    // file jobs: the plist file they came from
  RunState run;
  pid_t pid = 0;
  int runs = 0;
  bool granted = false;                     // Full Disk Access of the running or last instance
  bool stopping = false;
  std::int64_t killAtMs = 0;
  bool removeWhenStopped = false;
  bool restartWhenStopped = false;
};

std::string jobId(const std::string& domain, const std::string& label) { return domain + "/" + label; }

// "system" or "gui/UID"; the user of a gui domain.
struct Domain {
  std::string name;
  std::optional<uid_t> user;
};

std::optional<Domain> parseDomain(std::string_view text) {
  if (text == "system") return Domain{"system", std::nullopt};
  if (!text.starts_with("gui/")) return std::nullopt;
  const auto digits = text.substr(4);
  if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const unsigned long value = std::strtoul(std::string(digits).c_str(), nullptr, 10);
  if (value > 0xFFFFFFFEul) return std::nullopt;
  return Domain{"gui/" + std::to_string(value), static_cast<uid_t>(value)};
}

Json failure(const char* code, const std::string& text) {
  return Json{{"ok", false}, {"code", code}, {"error", text}};
}

struct Connection {
  int fd = -1;
  uid_t uid = 0;
  pid_t pid = 0;
  std::string input;
  std::string output;
  bool waiting = false;  // an answer is still being worked out (an authorization runs)
  bool closing = false;  // close once the output is sent
};

struct Authorization {
  pid_t pid = 0;
  int errorFd = -1;
  std::string error;
  std::optional<int> status;
  int connection = 0;  // connection id; 0 once it went away
};

// An authorization waiting for an administrator in the dialog.
struct Approval {
  pid_t pid = 0;         // the dialog; 0 once reaped
  int toDialog = -1;     // its standard input: the verdicts
  int fromDialog = -1;   // its standard output: names and passwords
  std::unique_ptr<Secret> input = std::make_unique<Secret>(4 * maxDialogLine);
  int failures = 0;
  int connection = 0;
  std::string command;
  std::string who;       // for the log
  bool done = false;
  bool approved = false;
  std::optional<Json> answer;  // what the client gets when it is not approved
};

class Service {
 public:
  explicit Service(ServiceOptions options) : options_(std::move(options)) {}
  int run();

 private:
  bool setUp();
  void loadState();
  void saveRegistrations();
  void saveGrants();

  // The loop's parts.
  int pollTimeout(std::int64_t now) const;
  void handleSignals();
  void reap();
  void acceptConnections();
  void readConnection(int id);
  void writeConnection(int id);
  void closeConnection(int id);
  void processInput(int id);
  void readAuthorizationError(Authorization& authorization);
  void finishAuthorizations();
  void readDialog(Approval& approval);
  // Ends the dialog's part: its pipes closed, the dialog told to go unless it closes itself.
  void closeDialog(Approval& approval, bool terminate);
  void finishApprovals();
  void reconcile(bool rescan);
  void scanDirectory(const std::string& directoryPath, const std::string& domain, std::optional<uid_t> user);
  void scheduleJobs(std::int64_t now);
  void enforceStopDeadlines(std::int64_t now);

  // Jobs.
  void startJob(Job& job, std::int64_t now);
  // Stops `job`; removes it once ended when `remove`. False when it was already gone (removed).
  void stopJob(const std::string& id, bool remove);
  bool grantedProgram(const std::string& program) const;
  Json describeJob(const std::string& id, const Job& job) const;
  std::optional<std::string> jobIdForRegistration(const RegistrationKey& key) const;

  // Requests.
  Json handle(const Json& request, Connection& connection, int id);
  Json handleRegistration(Op op, const Json& request, const Connection& connection);
  Json handleRegistrations(const Connection& connection);
  Json handleGrant(Op op, const Json& request);
  Json handlePolicy(Op op, const Json& request);
  std::optional<Json> handleAuthorize(const Json& request, const Connection& connection, int id);
  // Runs an approved command for connection `id`; the answer comes when it has ended. An
  // answer now when it could not be started.
  std::optional<Json> startAuthorizedCommand(const std::string& command, int id, const std::string& who);
  // Shows the dialog on `display`; an answer now when it could not be shown.
  std::optional<Json> startDialog(const std::string& prompt, const std::string& display,
                                  const std::string& command, int id, const std::string& who);
  Json handleDomainRequest(Op op, const Json& request, const Connection& connection);
  std::string readPolicy() const;

  ServiceOptions options_;
  int listenFd_ = -1;
  int signalFd_ = -1;
  bool shuttingDown_ = false;
  std::int64_t shutdownDeadline_ = 0;
  std::int64_t nextRescan_ = 0;
  bool dirty_ = true;

  RegistrationStore registrations_;
  std::vector<std::string> grants_;
  std::map<std::string, Job> jobs_;
  std::map<std::string, std::string> registrationJobs_;       // registration id → job id
  std::set<std::string> bootedOutRegistrations_;              // registration ids
  std::map<std::string, FileIdentity> bootedOutFiles_;        // plist path → identity
  std::map<std::string, std::string> reportedProblems_;       // what → text last logged

  std::map<int, Connection> connections_;
  int nextConnection_ = 1;
  std::vector<Authorization> authorizations_;
  std::vector<Approval> approvals_;

  void reportOnce(const std::string& what, const std::string& text) {
    auto& last = reportedProblems_[what];
    if (last == text) return;
    last = text;
    log(text);
  }
  void clearReport(const std::string& what) { reportedProblems_.erase(what); }
};

bool Service::setUp() {
  const auto& paths = options_.paths;
  if (!foundation::ensureDirectory(paths.stateDirectory(), 0700)) {
    log("cannot use the state directory " + paths.stateDirectory());
    return false;
  }
  if (!foundation::ensureDirectory(paths.socketDirectory(), 0755)) {
    log("cannot use the socket directory " + paths.socketDirectory());
    return false;
  }
  loadState();

  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  // Handlers, not the default disposition: as the first process of a PID namespace the
  // kernel would drop these signals otherwise. They stay blocked and arrive on the signalfd.
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  signalFd_ = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signalFd_ < 0) {
    log("signalfd: " + foundation::errnoMessage());
    return false;
  }
  // Orphans of jobs come to us, so every process that ends is reaped here.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  const std::string socketPath = paths.socketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) {
    log("socket path too long: " + socketPath);
    return false;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  struct stat st {};
  if (::lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socketPath.c_str());
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const mode_t previous = ::umask(0111);  // the socket is created 0666: every user may connect
  const bool bound = listenFd_ >= 0 && ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(previous);
  if (!bound || ::listen(listenFd_, 64) != 0) {
    log("cannot listen on " + socketPath + ": " + foundation::errnoMessage());
    return false;
  }
  log("listening on " + socketPath);
  return true;
}

void Service::loadState() {
  const auto& paths = options_.paths;
  const foundation::TrustRules rules{maxPlistSize, ::geteuid(), true};
  struct stat st {};
  if (::lstat(paths.registrationsFile().c_str(), &st) == 0) {
    const auto text = foundation::readTrustedFile(paths.registrationsFile(), rules);
    auto store = text ? RegistrationStore::fromJSON(*text) : std::nullopt;
    if (store) {
      registrations_ = std::move(*store);
    } else {
      // Keep the unreadable file for a look, and start over rather than refuse to run.
      const std::string aside = paths.registrationsFile() + ".unreadable";
      ::rename(paths.registrationsFile().c_str(), aside.c_str());
      log("registrations unreadable, moved to " + aside);
    }
  }
  if (::lstat(paths.grantsFile().c_str(), &st) == 0) {
    const auto text = foundation::readTrustedFile(paths.grantsFile(), rules);
    const auto object = text ? foundation::parseObject(*text) : std::nullopt;
    const auto bundles = object ? object->find("bundles") : Json::const_iterator();
    if (object && bundles != object->end() && bundles->is_array()) {
      for (const auto& entry : *bundles) {
        const auto path = entry.is_string() ? normalizeAbsolute(entry.get<std::string>()) : std::nullopt;
        if (path && std::find(grants_.begin(), grants_.end(), *path) == grants_.end()) grants_.push_back(*path);
      }
    } else {
      log("Full Disk Access grants unreadable; none are in force");
    }
  }
  log("loaded " + std::to_string(registrations_.all().size()) + " registrations and " +
      std::to_string(grants_.size()) + " Full Disk Access grants");
}

void Service::saveRegistrations() {
  if (!foundation::writeAtomically(registrations_.toJSON(), options_.paths.registrationsFile(), 0600))
    log("cannot write " + options_.paths.registrationsFile());
}

void Service::saveGrants() {
  const auto line = foundation::jsonLine(Json{{"bundles", grants_}});
  if (!line || !foundation::writeAtomically(*line, options_.paths.grantsFile(), 0600))
    log("cannot write " + options_.paths.grantsFile());
}

int Service::run() {
  if (!setUp()) return 1;
  while (true) {
    const std::int64_t now = nowMs();
    if (shuttingDown_) {
      const bool anyRunning = std::any_of(jobs_.begin(), jobs_.end(), [](const auto& j) { return j.second.pid > 0; });
      if (!anyRunning && authorizations_.empty()) break;
      if (now >= shutdownDeadline_) {
        for (auto& [id, job] : jobs_)
          if (job.pid > 0) ::kill(-job.pid, SIGKILL);
        for (const auto& authorization : authorizations_) ::kill(-authorization.pid, SIGKILL);
        break;
      }
    } else {
      const bool rescan = now >= nextRescan_;
      if (rescan) nextRescan_ = now + static_cast<std::int64_t>(options_.rescanSeconds) * 1000;
      if (rescan || dirty_) reconcile(rescan);
      scheduleJobs(now);
    }
    enforceStopDeadlines(now);

    std::vector<pollfd> fds;
    std::vector<int> owners;  // 0 signal, -1 listen, connection id, or -(1000 + index) authorization
    fds.push_back({signalFd_, POLLIN, 0});
    owners.push_back(0);
    if (listenFd_ >= 0) {
      fds.push_back({listenFd_, POLLIN, 0});
      owners.push_back(-1);
    }
    for (const auto& [id, connection] : connections_) {
      short events = 0;
      if (!connection.waiting && !connection.closing) events |= POLLIN;
      if (!connection.output.empty()) events |= POLLOUT;
      fds.push_back({connection.fd, events, 0});
      owners.push_back(id);
    }
    for (std::size_t i = 0; i < authorizations_.size(); ++i) {
      if (authorizations_[i].errorFd < 0) continue;
      fds.push_back({authorizations_[i].errorFd, POLLIN, 0});
      owners.push_back(-1000 - static_cast<int>(i));
    }
    for (std::size_t i = 0; i < approvals_.size(); ++i) {
      if (approvals_[i].fromDialog < 0) continue;
      fds.push_back({approvals_[i].fromDialog, POLLIN, 0});
      owners.push_back(dialogOwnerBase - static_cast<int>(i));
    }
    const int ready = ::poll(fds.data(), fds.size(), pollTimeout(now));
    if (ready < 0 && errno != EINTR) {
      log("poll: " + foundation::errnoMessage());
      return 1;
    }
    for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int owner = owners[i];
      if (owner == 0) {
        handleSignals();
      } else if (owner == -1) {
        acceptConnections();
      } else if (owner <= dialogOwnerBase) {
        readDialog(approvals_[static_cast<std::size_t>(dialogOwnerBase - owner)]);
      } else if (owner <= -1000) {
        readAuthorizationError(authorizations_[static_cast<std::size_t>(-1000 - owner)]);
      } else if (connections_.count(owner)) {
        const short revents = fds[i].revents;
        // A peer that went away entirely cannot take an answer; without POLLIN nothing is left
        // to read, and poll would report the hang-up on every pass.
        if ((revents & POLLERR) || ((revents & POLLHUP) && !(revents & POLLIN))) {
          closeConnection(owner);
          continue;
        }
        if (revents & POLLOUT) writeConnection(owner);
        if (connections_.count(owner) && (revents & (POLLIN | POLLHUP))) readConnection(owner);
      }
    }
    finishApprovals();
    finishAuthorizations();
  }
  log("stopped");
  return 0;
}

int Service::pollTimeout(std::int64_t now) const {
  std::int64_t wake = now + 1000;  // queue directories are looked at every second
  if (!shuttingDown_) wake = std::min(wake, nextRescan_);
  if (shuttingDown_) wake = std::min(wake, shutdownDeadline_);
  for (const auto& [id, job] : jobs_) {
    if (job.stopping) wake = std::min(wake, job.killAtMs);
    if (!job.run.running && !job.stopping) {
      const auto decision = decideStart(job.definition, job.run, false, now);
      if (decision.retryAtMs) wake = std::min(wake, *decision.retryAtMs);
    }
  }
  return static_cast<int>(std::clamp<std::int64_t>(wake - now, 0, 1000));
}

void Service::handleSignals() {
  signalfd_siginfo info{};
  while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGCHLD) continue;
    if (shuttingDown_) continue;
    log("signal " + std::to_string(info.ssi_signo) + ": stopping every job");
    shuttingDown_ = true;
    shutdownDeadline_ = nowMs() + shutdownGraceMs;
    if (listenFd_ >= 0) {
      ::close(listenFd_);
      listenFd_ = -1;
      ::unlink(options_.paths.socketPath().c_str());
    }
    for (auto& [id, job] : jobs_) {
      if (job.pid > 0) {
        ::kill(-job.pid, SIGTERM);
        job.stopping = true;
        job.killAtMs = shutdownDeadline_;
      }
    }
    for (auto& approval : approvals_) {
      if (approval.done) continue;
      closeDialog(approval, true);
      approval.done = true;
    }
  }
  reap();
}

void Service::reap() {
  while (true) {
    int raw = 0;
    const pid_t pid = ::waitpid(-1, &raw, WNOHANG);
    if (pid <= 0) break;
    const int status = foundation::decodeWaitStatus(raw);
    bool known = false;
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      Job& job = it->second;
      if (job.pid != pid) continue;
      known = true;
      // What the job left behind in its process group ends with it.
      ::kill(-pid, SIGKILL);
      job.pid = 0;
      job.run.running = false;
      job.run.lastExit = status;
      job.stopping = false;
      log(it->first + " (pid " + std::to_string(pid) + ") exited with status " + std::to_string(status));
      if (job.removeWhenStopped) {
        log(it->first + " removed");
        jobs_.erase(it);
      } else if (job.restartWhenStopped) {
        job.restartWhenStopped = false;
        job.run.kickstart = true;
      }
      break;
    }
    if (known) continue;
    for (auto& authorization : authorizations_) {
      if (authorization.pid == pid) {
        authorization.status = status;
        break;
      }
    }
    for (auto& approval : approvals_)
      if (approval.pid == pid) approval.pid = 0;
  }
}

void Service::acceptConnections() {
  while (true) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
      ::close(fd);
      continue;
    }
    Connection connection;
    connection.fd = fd;
    connection.uid = credentials.uid;
    connection.pid = credentials.pid;
    connections_[nextConnection_++] = std::move(connection);
  }
}

void Service::readConnection(int id) {
  Connection& connection = connections_.at(id);
  char buffer[65536];
  while (true) {
    const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      connection.input.append(buffer, static_cast<std::size_t>(n));
      if (connection.input.size() > maxRequestLine + sizeof buffer) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // End of input: answer what is complete, then close.
    connection.closing = true;
    break;
  }
  processInput(id);
  if (connections_.count(id)) {
    Connection& c = connections_.at(id);
    if (c.closing && c.output.empty() && !c.waiting) closeConnection(id);
  }
}

void Service::processInput(int id) {
  while (connections_.count(id)) {
    Connection& connection = connections_.at(id);
    if (connection.waiting) return;
    const auto newline = connection.input.find('\n');
    if (newline == std::string::npos) {
      if (connection.input.size() > maxRequestLine) {
        connection.output += foundation::jsonLine(failure("bad_request", "request line too long")).value_or("");
        connection.input.clear();
        connection.closing = true;
      }
      break;
    }
    const std::string line = connection.input.substr(0, newline);
    connection.input.erase(0, newline + 1);
    const auto request = foundation::parseObject(line);
    Json response;
    if (!request) {
      response = failure("bad_request", "the request is no JSON object");
    } else {
      response = handle(*request, connection, id);
    }
    if (response.is_null()) {
      connection.waiting = true;  // answered later
      return;
    }
    connection.output += foundation::jsonLine(response).value_or(
        foundation::jsonLine(failure("internal", "the answer is not valid UTF-8")).value_or(""));
  }
  if (connections_.count(id)) writeConnection(id);
}

void Service::writeConnection(int id) {
  Connection& connection = connections_.at(id);
  while (!connection.output.empty()) {
    const ssize_t n = ::send(connection.fd, connection.output.data(), connection.output.size(), MSG_NOSIGNAL);
    if (n > 0) {
      connection.output.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    closeConnection(id);
    return;
  }
  if (connection.closing && !connection.waiting) closeConnection(id);
}

void Service::closeConnection(int id) {
  ::close(connections_.at(id).fd);
  connections_.erase(id);
  for (auto& authorization : authorizations_)
    if (authorization.connection == id) authorization.connection = 0;
  // Nobody waits for an approval any more: the dialog goes, and nothing runs.
  for (auto& approval : approvals_) {
    if (approval.connection != id || approval.done) continue;
    log(approval.who + ": the client went away; dialog dismissed");
    closeDialog(approval, true);
    approval.done = true;
    approval.connection = 0;
  }
}

// --- Jobs ---------------------------------------------------------------------------------

std::optional<std::string> Service::jobIdForRegistration(const RegistrationKey& key) const {
  const auto it = registrationJobs_.find(registrationId(key));
  if (it == registrationJobs_.end() || !jobs_.count(it->second)) return std::nullopt;
  return it->second;
}

void Service::reconcile(bool rescan) {
  dirty_ = false;
  // Registered daemons: loaded while enabled, unloaded otherwise.
  std::set<std::string> wanted;
  for (const auto& registration : registrations_.all()) {
    if (registration.key.kind != Kind::Daemon || stateOf(registration) != State::Enabled) continue;
    const std::string rid = registrationId(registration.key);
    wanted.insert(rid);
    if (jobIdForRegistration(registration.key) || bootedOutRegistrations_.count(rid)) continue;
    const std::string plistPath = daemonPlistPath(registration.key);
    const auto text = foundation::readFileFollowing(plistPath, maxPlistSize);
    if (!text) {
      reportOnce(rid, "cannot read " + plistPath + " of an enabled registration");
      continue;
    }
    auto decoded = decodeJobPlist(*text);
    if (!decoded.job) {
      reportOnce(rid, plistPath + ": " + decoded.error);
      continue;
    }
    const std::string id = jobId("system", decoded.job->label);
    if (jobs_.count(id)) {
      reportOnce(rid, "cannot load " + plistPath + ": " + id + " is already loaded");
      continue;
    }
    clearReport(rid);
    Job job;
    job.definition = std::move(*decoded.job);
    job.source = Source::Registration;
    job.bundle = registration.key.bundle;
    job.registration = registration.key;
    job.plistPath = plistPath;
    jobs_[id] = std::move(job);
    registrationJobs_[rid] = id;
    log(id + " loaded from " + plistPath);
  }
  for (auto it = registrationJobs_.begin(); it != registrationJobs_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    if (jobs_.count(it->second)) stopJob(it->second, true);
    it = registrationJobs_.erase(it);
  }
  for (auto it = bootedOutRegistrations_.begin(); it != bootedOutRegistrations_.end();)
    it = wanted.count(*it) ? std::next(it) : bootedOutRegistrations_.erase(it);

  if (rescan) {
    scanDirectory(options_.paths.daemonsDirectory(), "system", std::nullopt);
    // The system's launch agents run in the console user's GUI domain, as that user.
    scanDirectory(options_.paths.agentsDirectory(), "gui/" + std::to_string(options_.consoleUser),
                  options_.consoleUser);
  }
}

void Service::scanDirectory(const std::string& directoryPath, const std::string& domain,
                            std::optional<uid_t> user) {
  struct Found {
    std::string path;
    FileIdentity identity;
    JobDefinition job;
  };
  std::map<std::string, Found> found;  // by label
  std::set<std::string> presentPaths;
  std::vector<std::string> names;
  if (DIR* directory = ::opendir(directoryPath.c_str())) {
    while (const dirent* entry = ::readdir(directory)) {
      const std::string name = entry->d_name;
      if (name.size() > 6 && name.ends_with(".plist") && name[0] != '.') names.push_back(name);
    }
    ::closedir(directory);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = directoryPath + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    presentPaths.insert(path);
    const FileIdentity identity = identityOf(st);
    // Only root's own definitions count, as launchd insists for /Library.
    const auto text = foundation::readTrustedFile(path, {maxPlistSize, 0, true});
    if (!text) {
      reportOnce(path, "ignoring " + path + ": not a root-owned regular file that only root may write");
      continue;
    }
    auto decoded = decodeJobPlist(*text);
    if (!decoded.job) {
      reportOnce(path, "ignoring " + path + ": " + decoded.error);
      continue;
    }
    clearReport(path);
    if (found.count(decoded.job->label)) {
      reportOnce(path, "ignoring " + path + ": label " + decoded.job->label + " defined twice");
      continue;
    }
    const std::string label = decoded.job->label;
    found[label] = {path, identity, std::move(*decoded.job)};
  }

  for (auto it = bootedOutFiles_.begin(); it != bootedOutFiles_.end();) {
    struct stat st {};
    const bool same = ::lstat(it->first.c_str(), &st) == 0 && identityOf(st) == it->second;
    it = same ? std::next(it) : bootedOutFiles_.erase(it);
  }

  std::set<std::string> current;  // ids of file jobs whose definition is still there
  for (auto& [label, entry] : found) {
    if (bootedOutFiles_.count(entry.path)) continue;
    const std::string id = jobId(domain, label);
    auto existing = jobs_.find(id);
    if (existing == jobs_.end()) {
      Job job;
      job.domain = domain;
      job.user = user;
      job.definition = std::move(entry.job);
      job.source = Source::File;
      job.plistPath = entry.path;
      job.identity = entry.identity;
      jobs_[id] = std::move(job);
      current.insert(id);
      log(id + " loaded from " + entry.path);
      continue;
    }
    Job& job = existing->second;
    if (job.source != Source::File || job.plistPath != entry.path) {
      reportOnce(entry.path, "not loading " + entry.path + ": " + id + " is already loaded");
      continue;
    }
    current.insert(id);
    job.removeWhenStopped = false;
    if (job.identity != entry.identity) {
      // A changed definition applies from the next start; a running instance is not disturbed.
      job.definition = std::move(entry.job);
      job.identity = entry.identity;
      log(id + " definition changed in " + entry.path);
    }
  }
  // Definitions that went away: the job is unloaded; a running instance may finish first.
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    Job& job = it->second;
    const bool fromHere = job.source == Source::File && job.domain == domain &&
                          job.plistPath.starts_with(directoryPath + "/");
    if (!fromHere || current.count(it->first) || job.removeWhenStopped) {
      ++it;
      continue;
    }
    if (job.pid > 0) {
      log(it->first + " will be unloaded when it ends: " + job.plistPath + " no longer defines it");
      job.removeWhenStopped = true;
      ++it;
      continue;
    }
    log(it->first + " unloaded: " + job.plistPath + " no longer defines it");
    it = jobs_.erase(it);
  }
  for (auto it = reportedProblems_.begin(); it != reportedProblems_.end();) {
    const bool filePath = it->first.starts_with(directoryPath + "/");
    it = filePath && !presentPaths.count(it->first) ? reportedProblems_.erase(it) : std::next(it);
  }
}

void Service::scheduleJobs(std::int64_t now) {
  for (auto& [id, job] : jobs_) {
    if (job.run.running || job.stopping || job.removeWhenStopped) continue;
    bool queue = false;
    for (const auto& directory : job.definition.queueDirectories)
      if (directoryHasEntries(directory)) queue = true;
    if (decideStart(job.definition, job.run, queue, now).start) startJob(job, now);
  }
}

void Service::enforceStopDeadlines(std::int64_t now) {
  for (auto& [id, job] : jobs_) {
    if (!job.stopping || job.pid <= 0 || now < job.killAtMs) continue;
    log(id + " did not end after SIGTERM: SIGKILL");
    ::kill(-job.pid, SIGKILL);
    ::kill(job.pid, SIGKILL);
    job.killAtMs = now + 60000;
  }
}

// Judged on resolved paths, so a link into a granted bundle does not carry the grant to a
// program elsewhere, and a grant given through a link still holds for what it names.
bool Service::grantedProgram(const std::string& program) const {
  const std::string resolved = canonicalPath(program);
  return std::any_of(grants_.begin(), grants_.end(),
                     [&](const std::string& grant) { return insideBundle(resolved, canonicalPath(grant)); });
}

void Service::startJob(Job& job, std::int64_t now) {
  const std::string id = jobId(job.domain, job.definition.label);
  job.run.everStarted = true;
  job.run.lastStartMs = now;
  job.run.kickstart = false;
  const auto line = programLine(job.definition, job.bundle);
  if (!line) {
    reportOnce(id, id + " names no program it can run");
    job.run.lastExit = 127;
    return;
  }
  SpawnSpec spec;
  spec.path = line->path;
  spec.argv = line->argv;
  spec.environment.push_back(jobPath);
  for (const auto& [name, value] : job.definition.environmentVariables) {
    if (name == "PATH") spec.environment[0] = "PATH=" + value;
    else spec.environment.push_back(name + "=" + value);
  }
  if (job.user) {
    spec.uid = *job.user;
    spec.gid = 20;  // staff, for a user the user database does not know
    std::string home = "/";
    if (const passwd* entry = ::getpwuid(*job.user)) {
      spec.gid = entry->pw_gid;
      spec.userName = entry->pw_name;
      home = entry->pw_dir;
    }
    for (const auto& entry : {"HOME=" + home, "USER=" + spec.userName, "LOGNAME=" + spec.userName})
      if (!job.definition.environmentVariables.count(entry.substr(0, entry.find('='))))
        spec.environment.push_back(entry);
  }
  spec.umask = job.definition.umask;
  spec.workingDirectory = job.definition.workingDirectory.value_or("/");
  spec.standardOutPath = job.definition.standardOutPath;
  spec.standardErrorPath = job.definition.standardErrorPath;
  job.granted = grantedProgram(line->path);
  spec.dropProtectedCapabilities = !job.granted;
  const pid_t pid = spawnProcess(spec);
  if (pid < 0) {
    log(id + ": fork failed: " + foundation::errnoMessage());
    job.run.lastExit = 127;
    return;
  }
  job.pid = pid;
  job.run.running = true;
  ++job.runs;
  log(id + " started (pid " + std::to_string(pid) + ", " + line->path +
      (job.granted ? ", Full Disk Access)" : ", no Full Disk Access)"));
}

void Service::stopJob(const std::string& id, bool remove) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  Job& job = it->second;
  if (job.pid <= 0) {
    if (remove) {
      log(id + " removed");
      jobs_.erase(it);
    }
    return;
  }
  if (remove) job.removeWhenStopped = true;
  if (!job.stopping) {
    ::kill(-job.pid, SIGTERM);
    ::kill(job.pid, SIGTERM);
    job.stopping = true;
    job.killAtMs = nowMs() + static_cast<std::int64_t>(job.definition.exitTimeOut) * 1000;
    log(id + " stopping (pid " + std::to_string(job.pid) + ")");
  }
}

Json Service::describeJob(const std::string& id, const Job& job) const {
  Json description{{"id", id},
                   {"domain", job.domain},
                   {"label", job.definition.label},
                   {"source", sourceName(job.source)},
                   {"plist", job.plistPath},
                   {"runs", job.runs},
                   {"fullDiskAccess", job.granted}};
  description["state"] = job.stopping ? "stopping" : job.pid > 0 ? "running" : "waiting";
  description["pid"] = job.pid > 0 ? Json(job.pid) : Json(nullptr);
  description["lastExitStatus"] = job.run.lastExit ? Json(*job.run.lastExit) : Json(nullptr);
  if (const auto line = programLine(job.definition, job.bundle)) {
    description["program"] = line->path;
    description["arguments"] = line->argv;
  }
  if (job.bundle) description["bundle"] = *job.bundle;
  description["uid"] = job.user ? *job.user : 0;
  return description;
}

// --- Requests -----------------------------------------------------------------------------

Json Service::handle(const Json& request, Connection& connection, int id) {
  const auto opText = foundation::stringMember(request, "op");
  if (!opText) return failure("bad_request", "the request has no \"op\"");
  const auto op = opNamed(*opText);
  if (!op) return failure("bad_request", "unknown op \"" + *opText + "\"");
  AccessContext access{connection.uid, options_.consoleUser, std::nullopt, std::nullopt};
  switch (*op) {
    case Op::Ping:
      return Json{{"ok", true}, {"pid", ::getpid()}, {"uid", connection.uid}};
    case Op::Register:
    case Op::Unregister:
    case Op::Status:
    case Op::Approve:
    case Op::Disapprove:
      return handleRegistration(*op, request, connection);
    case Op::Registrations:
      if (!permitted(*op, access)) return failure("not_permitted", "Operation not permitted");
      return handleRegistrations(connection);
    case Op::GrantFullDiskAccess:
    case Op::RevokeFullDiskAccess:
    case Op::ListFullDiskAccess:
      if (!permitted(*op, access)) return failure("not_permitted", "Operation not permitted");
      return handleGrant(*op, request);
    case Op::SetPolicy:
    case Op::GetPolicy:
      if (!permitted(*op, access)) return failure("not_permitted", "Operation not permitted");
      return handlePolicy(*op, request);
    case Op::Authorize: {
      if (!permitted(*op, access)) return failure("not_permitted", "Operation not permitted");
      auto answer = handleAuthorize(request, connection, id);
      return answer ? *answer : Json();
    }
    case Op::Jobs: {
      Json list = Json::array();
      for (const auto& [jid, job] : jobs_) list.push_back(describeJob(jid, job));
      return Json{{"ok", true}, {"jobs", std::move(list)}};
    }
    case Op::Print:
    case Op::Bootout:
    case Op::Bootstrap:
    case Op::Kickstart:
      return handleDomainRequest(*op, request, connection);
  }
  return failure("bad_request", "unknown op");
}

Json Service::handleRegistration(Op op, const Json& request, const Connection& connection) {
  const auto bundleText = foundation::stringMember(request, "bundle");
  const auto bundle = bundleText ? normalizeAbsolute(*bundleText) : std::nullopt;
  if (!bundle) return failure("bad_request", "\"bundle\" must be an absolute path without \"..\"");
  const auto kind = kindNamed(foundation::stringMember(request, "kind").value_or(""));
  if (!kind) return failure("bad_request", "\"kind\" must be \"daemon\" or \"loginItem\"");
  RegistrationKey key;
  key.kind = *kind;
  key.bundle = *bundle;
  if (*kind == Kind::Daemon) {
    const auto plist = foundation::stringMember(request, "plist");
    if (!plist || !validPlistName(*plist)) return failure("bad_request", "\"plist\" must be a file name");
    key.plist = *plist;
  } else {
    key.user = connection.uid;
    if (const auto user = request.find("uid"); user != request.end()) {
      if (!user->is_number_unsigned() || user->get<std::uint64_t>() > 0xFFFFFFFEu)
        return failure("bad_request", "\"uid\" must be a user id");
      key.user = static_cast<uid_t>(user->get<std::uint64_t>());
      if (key.user != connection.uid && connection.uid != 0)
        return failure("not_permitted", "Operation not permitted");
    }
  }
  if (op == Op::Approve || op == Op::Disapprove) {
    if (*kind != Kind::Daemon) return failure("bad_request", "only daemon registrations need approval");
  }
  const Registration* existing = registrations_.find(key);
  AccessContext access{connection.uid, options_.consoleUser,
                       existing ? std::optional<uid_t>(existing->owner) : std::nullopt, std::nullopt};
  if (op == Op::Unregister && existing && *kind == Kind::LoginItem && key.user == connection.uid)
    access.registrationOwner = connection.uid;  // one's own login item, whoever registered it
  if (!permitted(op, access)) return failure("not_permitted", "Operation not permitted");

  const std::string plistPath = daemonPlistPath(key);
  auto itemPresent = [&] {
    struct stat st {};
    if (*kind == Kind::Daemon) return ::stat(plistPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    return ::stat(key.bundle.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  auto answer = [](State state) { return Json{{"ok", true}, {"state", stateName(state)}}; };

  switch (op) {
    case Op::Status:
      return answer(registrations_.state(key, itemPresent()));
    case Op::Register: {
      if (existing) return answer(stateOf(*existing));
      if (*kind == Kind::Daemon) {
        const auto text = itemPresent() ? foundation::readFileFollowing(plistPath, maxPlistSize) : std::nullopt;
        if (!text) {
          Json refusal = failure("not_found", "The launchd property list \"" + key.plist +
                                                  "\" was not found in " + key.bundle +
                                                  "/Contents/Library/LaunchDaemons.");
          refusal["state"] = stateName(State::NotFound);
          return refusal;
        }
        const auto decoded = decodeJobPlist(*text);
        if (!decoded.job) {
          Json refusal = failure("invalid_plist", "The launchd property list \"" + key.plist +
                                                      "\" is invalid: " + decoded.error + ".");
          refusal["state"] = stateName(State::NotRegistered);
          return refusal;
        }
      } else if (!itemPresent()) {
        Json refusal = failure("not_found", "The application " + key.bundle + " was not found.");
        refusal["state"] = stateName(State::NotFound);
        return refusal;
      }
      const State state = registrations_.add(key, connection.uid);
      saveRegistrations();
      dirty_ = true;
      log(std::string(kindName(*kind)) + " " + key.bundle + (*kind == Kind::Daemon ? " " + key.plist : "") +
          " registered by uid " + std::to_string(connection.uid) + ": " + stateName(state));
      return answer(state);
    }
    case Op::Unregister: {
      if (!registrations_.remove(key)) {
        Json refusal = failure("not_registered", "The service is not registered.");
        refusal["state"] = stateName(registrations_.state(key, itemPresent()));
        return refusal;
      }
      saveRegistrations();
      dirty_ = true;
      reconcile(false);  // the job starts stopping now
      log(std::string(kindName(*kind)) + " " + key.bundle + (*kind == Kind::Daemon ? " " + key.plist : "") +
          " unregistered by uid " + std::to_string(connection.uid));
      return answer(State::NotRegistered);
    }
    case Op::Approve:
    case Op::Disapprove: {
      if (!registrations_.setApproved(key, op == Op::Approve)) {
        Json refusal = failure("not_registered", "The service is not registered.");
        refusal["state"] = stateName(registrations_.state(key, itemPresent()));
        return refusal;
      }
      saveRegistrations();
      dirty_ = true;
      reconcile(false);
      const State state = registrations_.state(key, true);
      log("daemon " + key.bundle + " " + key.plist + ": " + stateName(state));
      return answer(state);
    }
    default:
      return failure("bad_request", "unknown op");
  }
}

Json Service::handleRegistrations(const Connection& connection) {
  Json list = Json::array();
  for (const auto& registration : registrations_.all()) {
    const auto& key = registration.key;
    const bool own = registration.owner == connection.uid || (key.kind == Kind::LoginItem && key.user == connection.uid);
    if (connection.uid != 0 && !own) continue;
    Json entry{{"kind", kindName(key.kind)},
               {"bundle", key.bundle},
               {"owner", registration.owner},
               {"state", stateName(stateOf(registration))}};
    if (key.kind == Kind::Daemon) {
      entry["plist"] = key.plist;
      const auto id = jobIdForRegistration(key);
      entry["job"] = id ? Json(*id) : Json(nullptr);
    } else {
      entry["uid"] = key.user;
    }
    list.push_back(std::move(entry));
  }
  return Json{{"ok", true}, {"registrations", std::move(list)}};
}

Json Service::handleGrant(Op op, const Json& request) {
  if (op != Op::ListFullDiskAccess) {
    const auto text = foundation::stringMember(request, "path");
    const auto path = text ? normalizeAbsolute(*text) : std::nullopt;
    if (!path || *path == "/") return failure("bad_request", "\"path\" must be an absolute bundle path without \"..\"");
    const auto it = std::find(grants_.begin(), grants_.end(), *path);
    if (op == Op::GrantFullDiskAccess) {
      if (it == grants_.end()) {
        grants_.push_back(*path);
        saveGrants();
        log("Full Disk Access granted to " + *path);
      }
    } else {
      if (it == grants_.end()) return failure("not_granted", *path + " has no Full Disk Access grant.");
      grants_.erase(it);
      saveGrants();
      log("Full Disk Access revoked from " + *path);
    }
  }
  return Json{{"ok", true}, {"bundles", grants_}};
}

std::string Service::readPolicy() const {
  const auto text = foundation::readTrustedFile(options_.paths.policyFile(), {4096, ::geteuid(), true});
  if (!text) {
    struct stat st {};
    // No policy at all: an administrator is asked, as on a real Mac.
    return ::lstat(options_.paths.policyFile().c_str(), &st) != 0 && errno == ENOENT ? "dialog" : "cancel";
  }
  const auto word = std::string(foundation::trimWhitespace(*text));
  if (word == "allow" || word == "wrong-password" || word == "dialog") return word;
  return "cancel";
}

Json Service::handlePolicy(Op op, const Json& request) {
  if (op == Op::SetPolicy) {
    const auto policy = foundation::stringMember(request, "policy");
    if (!policy || (*policy != "allow" && *policy != "cancel" && *policy != "wrong-password" && *policy != "dialog"))
      return failure("bad_request", "\"policy\" must be \"allow\", \"cancel\", \"wrong-password\" or \"dialog\"");
    if (!foundation::writeAtomically(*policy + "\n", options_.paths.policyFile(), 0600))
      return failure("internal", "cannot write " + options_.paths.policyFile());
    log("authorization policy: " + *policy);
  }
  return Json{{"ok", true}, {"policy", readPolicy()}};
}

std::optional<Json> Service::handleAuthorize(const Json& request, const Connection& connection, int id) {
  const auto prompt = foundation::stringMember(request, "prompt");
  const auto command = foundation::stringMember(request, "command");
  if (!prompt || !command) return failure("bad_request", "\"prompt\" and \"command\" must be strings");
  if (command->find('\0') != std::string::npos) return failure("bad_request", "\"command\" holds a NUL character");
  if (prompt->find('\0') != std::string::npos) return failure("bad_request", "\"prompt\" holds a NUL character");
  const auto display = foundation::stringMember(request, "display");
  if (display && !validDisplay(*display)) return failure("bad_request", "\"display\" must be an X display name");
  const std::string policy = readPolicy();
  // The command is not logged: it may carry what the user typed.
  const std::string who = "authorization for uid " + std::to_string(connection.uid) + " (\"" +
                          std::string(foundation::lastCharacters(foundation::repairUTF8(*prompt), 200)) + "\")";
  if (policy == "allow") return startAuthorizedCommand(*command, id, who);
  if (policy == "wrong-password") {
    log(who + ": wrong password " + std::to_string(maxPasswordTries) + " times");
    return Json{{"ok", false}, {"number", authenticationFailedNumber}, {"error", authenticationFailedText}};
  }
  if (policy == "dialog" && display) return startDialog(*prompt, *display, *command, id, who);
  log(who + (policy == "dialog" ? ": no display to ask on, cancelled" : ": cancelled"));
  return Json{{"ok", false}, {"canceled", true}};
}

std::optional<Json> Service::startAuthorizedCommand(const std::string& command, int id, const std::string& who) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return Json{{"ok", false}, {"error", "cannot run the command: " + foundation::errnoMessage()}};
  SpawnSpec spec;
  spec.path = "/bin/sh";
  spec.argv = {"/bin/sh", "-c", command};
  spec.environment = {jobPath};
  spec.standardErrorFd = pipe[1];
  spec.dropProtectedCapabilities = false;
  const pid_t pid = spawnProcess(spec);
  ::close(pipe[1]);
  if (pid < 0) {
    ::close(pipe[0]);
    return Json{{"ok", false}, {"error", "cannot run the command: " + foundation::errnoMessage()}};
  }
  ::fcntl(pipe[0], F_SETFL, O_NONBLOCK);
  Authorization authorization;
  authorization.pid = pid;
  authorization.errorFd = pipe[0];
  authorization.connection = id;
  authorizations_.push_back(std::move(authorization));
  log(who + ": allowed, running as pid " + std::to_string(pid));
  return std::nullopt;
}

std::optional<Json> Service::startDialog(const std::string& prompt, const std::string& display,
                                         const std::string& command, int id, const std::string& who) {
  const Json cannotShow{{"ok", false}, {"error", "The authorization dialog could not be shown."}};
  // The dialog belongs to the session at the console, whoever asked: it runs as that user.
  const auto passwd = foundation::readTrustedFile(options_.paths.passwdFile(), {1u << 20, 0, true});
  std::optional<PasswdEntry> user;
  for (const auto& entry : passwd ? parsePasswd(*passwd) : std::vector<PasswdEntry>{})
    if (entry.uid == options_.consoleUser) {
      user = entry;
      break;
    }
  if (!user) {
    log(who + ": the console user uid " + std::to_string(options_.consoleUser) + " is not in " +
        options_.paths.passwdFile() + "; cannot show the dialog");
    return cannotShow;
  }
  int input[2], output[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return cannotShow;
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    return cannotShow;
  }
  const std::string name = fullName(*user).empty() ? user->name : fullName(*user);
  SpawnSpec spec;
  spec.path = options_.paths.dialogProgram();
  spec.argv = {spec.path, "--prompt", prompt, "--user-name", name};
  spec.environment = {jobPath,
                      "HOME=" + user->home,
                      "USER=" + user->name,
                      "LOGNAME=" + user->name,
                      "DISPLAY=" + display,
                      "XDG_RUNTIME_DIR=" + options_.paths.runtimeDirectory(user->uid),
                      "LC_ALL=C.UTF-8"};
  spec.uid = user->uid;
  spec.gid = user->gid;
  spec.userName = user->name;
  spec.standardInputFd = input[0];
  spec.standardOutputFd = output[1];
  spec.standardErrorFd = STDOUT_FILENO;  // its complaints (no display, …) go to our log
  const pid_t pid = spawnProcess(spec);
  ::close(input[0]);
  ::close(output[1]);
  if (pid < 0) {
    ::close(input[1]);
    ::close(output[0]);
    return cannotShow;
  }
  ::fcntl(input[1], F_SETFL, O_NONBLOCK);
  ::fcntl(output[0], F_SETFL, O_NONBLOCK);
  Approval approval;
  approval.pid = pid;
  approval.toDialog = input[1];
  approval.fromDialog = output[0];
  approval.connection = id;
  approval.command = command;
  approval.who = who;
  approvals_.push_back(std::move(approval));
  log(who + ": asking an administrator on display " + display + " (dialog pid " + std::to_string(pid) + ")");
  return std::nullopt;
}

void Service::closeDialog(Approval& approval, bool terminate) {
  if (approval.toDialog >= 0) ::close(approval.toDialog);
  if (approval.fromDialog >= 0) ::close(approval.fromDialog);
  approval.toDialog = approval.fromDialog = -1;
  approval.input->wipe();
  if (terminate && approval.pid > 0) ::kill(approval.pid, SIGTERM);
}

void Service::readDialog(Approval& approval) {
  if (approval.done || approval.fromDialog < 0) return;
  char buffer[4096];
  bool ended = false;
  while (true) {
    const ssize_t n = ::read(approval.fromDialog, buffer, sizeof buffer);
    if (n > 0) {
      const bool fits = approval.input->append(std::string_view(buffer, static_cast<std::size_t>(n)));
      wipeMemory(buffer, sizeof buffer);
      if (!fits) break;  // more than any message: takeDialogMessage says so below
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) ended = true;
    break;
  }
  while (!approval.done) {
    std::string name;
    Secret password(maxDialogLine);
    const DialogMessage message = takeDialogMessage(*approval.input, name, password);
    if (message == DialogMessage::Incomplete) {
      if (approval.input->size() >= 4 * maxDialogLine || ended) {
        closeDialog(approval, true);
        approval.done = true;
        approval.answer = Json{{"ok", false}, {"error", "The authorization dialog could not be shown."}};
        log(approval.who + ": the dialog ended without an answer");
      }
      return;
    }
    if (message == DialogMessage::Cancel) {
      closeDialog(approval, false);
      approval.done = true;
      approval.answer = Json{{"ok", false}, {"canceled", true}};
      log(approval.who + ": cancelled in the dialog");
      return;
    }
    if (message == DialogMessage::Malformed) {
      closeDialog(approval, true);
      approval.done = true;
      approval.answer = Json{{"ok", false}, {"error", "The authorization dialog gave an answer that cannot be read."}};
      log(approval.who + ": the dialog's answer cannot be read");
      return;
    }
    const foundation::TrustRules rules{1u << 20, 0, true};
    AccountFiles files;
    files.passwd = foundation::readTrustedFile(options_.paths.passwdFile(), rules).value_or("");
    files.group = foundation::readTrustedFile(options_.paths.groupFile(), rules).value_or("");
    files.shadow = foundation::readTrustedFile(options_.paths.shadowFile(), rules).value_or("");
    const auto administrator = authenticateAdministrator(name, password, files);
    password.wipe();
    wipeMemory(name.data(), name.capacity());  // a password typed into the wrong field
    if (!administrator) ++approval.failures;
    switch (stepAfterCheck(administrator.has_value(), approval.failures)) {
      case ApprovalStep::Approve: {
        const std::string line = verdictLine(DialogVerdict::Ok);
        [[maybe_unused]] auto written = ::write(approval.toDialog, line.data(), line.size());
        closeDialog(approval, false);
        approval.done = true;
        approval.approved = true;
        log(approval.who + ": approved by " + *administrator);
        return;
      }
      case ApprovalStep::TryAgain: {
        // The typed name is not logged: people type passwords into the wrong field.
        log(approval.who + ": wrong name or password (" + std::to_string(approval.failures) + " of " +
            std::to_string(maxPasswordTries) + ")");
        const std::string line = verdictLine(DialogVerdict::Wrong);
        [[maybe_unused]] auto written = ::write(approval.toDialog, line.data(), line.size());
        break;
      }
      case ApprovalStep::GiveUp:
        log(approval.who + ": wrong name or password " + std::to_string(maxPasswordTries) + " times");
        closeDialog(approval, false);  // the end of its input closes the dialog
        approval.done = true;
        approval.answer =
            Json{{"ok", false}, {"number", authenticationFailedNumber}, {"error", authenticationFailedText}};
        return;
    }
  }
}

void Service::finishApprovals() {
  // Collected first: answering runs the connections' further requests, which may add approvals.
  struct Outcome {
    int connection;
    bool approved;
    std::string command;
    std::string who;
    std::optional<Json> answer;
  };
  std::vector<Outcome> outcomes;
  for (auto it = approvals_.begin(); it != approvals_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    if (it->connection && connections_.count(it->connection))
      outcomes.push_back({it->connection, it->approved, std::move(it->command), std::move(it->who), std::move(it->answer)});
    it = approvals_.erase(it);
  }
  for (auto& outcome : outcomes) {
    if (!connections_.count(outcome.connection)) continue;
    std::optional<Json> answer = outcome.answer;
    if (outcome.approved) answer = startAuthorizedCommand(outcome.command, outcome.connection, outcome.who);
    if (!answer) continue;  // the command runs; its end answers
    Connection& connection = connections_.at(outcome.connection);
    connection.output += foundation::jsonLine(*answer).value_or("");
    connection.waiting = false;
    processInput(outcome.connection);
  }
}

void Service::readAuthorizationError(Authorization& authorization) {
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(authorization.errorFd, buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t room = maxCapturedError - std::min(maxCapturedError, authorization.error.size());
      authorization.error.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    ::close(authorization.errorFd);
    authorization.errorFd = -1;
    return;
  }
}

void Service::finishAuthorizations() {
  // Answers first, then the connections' further requests: those may start authorizations of
  // their own, which must not land in the list while it is walked.
  std::vector<int> answered;
  for (auto it = authorizations_.begin(); it != authorizations_.end();) {
    if (it->errorFd >= 0 || !it->status) {
      ++it;
      continue;
    }
    log("authorization pid " + std::to_string(it->pid) + " ended with status " + std::to_string(*it->status));
    const int id = it->connection;
    if (id && connections_.count(id)) {
      Connection& connection = connections_.at(id);
      const Json answer{{"ok", true}, {"status", *it->status}, {"stderr", foundation::repairUTF8(it->error)}};
      connection.output += foundation::jsonLine(answer).value_or("");
      connection.waiting = false;
      answered.push_back(id);
    }
    it = authorizations_.erase(it);
  }
  for (int id : answered)
    if (connections_.count(id)) processInput(id);
}

Json Service::handleDomainRequest(Op op, const Json& request, const Connection& connection) {
  const auto domainText = foundation::stringMember(request, "domain");
  const auto domain = domainText ? parseDomain(*domainText) : std::nullopt;
  if (!domain) return failure("bad_request", "\"domain\" must be \"system\" or \"gui/UID\"");
  AccessContext access{connection.uid, options_.consoleUser, std::nullopt, domain->user};
  if (!permitted(op, access)) return failure("not_permitted", "Operation not permitted");

  if (op == Op::Bootstrap) {
    const auto path = foundation::stringMember(request, "path");
    if (!path || path->empty() || (*path)[0] != '/') return failure("bad_request", "\"path\" must be an absolute path");
    // A definition root alone may change, or for a gui domain also one of that user's own.
    auto text = foundation::readTrustedFile(*path, {maxPlistSize, 0, true});
    if (!text && domain->user) text = foundation::readTrustedFile(*path, {maxPlistSize, *domain->user, true});
    if (!text)
      return failure("io_error", "Input/output error: " + *path + " is no regular file that only root" +
                                     (domain->user ? " or the domain's user" : "") + " may write.");
    auto decoded = decodeJobPlist(*text);
    if (!decoded.job) return failure("io_error", "Input/output error: " + decoded.error);
    const std::string id = jobId(domain->name, decoded.job->label);
    if (jobs_.count(id)) return failure("already_loaded", "Input/output error: " + id + " is already loaded.");
    Job job;
    job.domain = domain->name;
    job.user = domain->user;
    job.definition = std::move(*decoded.job);
    job.plistPath = *path;
    job.source = Source::Bootstrap;
    struct stat st {};
    const std::string scannedPrefix =
        (domain->user ? options_.paths.agentsDirectory() : options_.paths.daemonsDirectory()) + "/";
    const bool scannedDomain = !domain->user || *domain->user == options_.consoleUser;
    if (scannedDomain && path->starts_with(scannedPrefix) && ::lstat(path->c_str(), &st) == 0) {
      job.source = Source::File;
      job.identity = identityOf(st);
      bootedOutFiles_.erase(*path);
    }
    jobs_[id] = std::move(job);
    log(id + " bootstrapped from " + *path + " by uid " + std::to_string(connection.uid));
    return Json{{"ok", true}, {"job", describeJob(id, jobs_.at(id))}};
  }

  const auto label = foundation::stringMember(request, "label");
  if (!label || label->empty()) return failure("bad_request", "\"label\" must be a job label");
  const std::string id = jobId(domain->name, *label);
  auto it = jobs_.find(id);
  if (op == Op::Print) {
    if (it == jobs_.end()) return failure("no_such_service", "Could not find service \"" + *label + "\" in domain for " +
                                                              (domain->user ? "user gui: " + std::to_string(*domain->user)
                                                                            : std::string("system")));
    return Json{{"ok", true}, {"job", describeJob(id, it->second)}};
  }
  if (op == Op::Kickstart) {
    if (it == jobs_.end()) return failure("no_such_service", "Could not find service \"" + *label + "\" in domain for " +
                                                              (domain->user ? "user gui: " + std::to_string(*domain->user)
                                                                            : std::string("system")));
    Job& job = it->second;
    const bool kill = foundation::boolMember(request, "kill").value_or(false);
    if (job.pid > 0) {
      if (kill) {
        job.restartWhenStopped = true;
        stopJob(id, false);
      }
    } else if (!job.removeWhenStopped) {
      job.run.kickstart = true;
      scheduleJobs(nowMs());
    }
    log(id + " kickstarted by uid " + std::to_string(connection.uid));
    return Json{{"ok", true}, {"job", describeJob(id, jobs_.at(id))}};
  }
  // Bootout.
  if (it == jobs_.end() || it->second.removeWhenStopped) return failure("no_such_process", "No such process");
  Job& job = it->second;
  if (job.source == Source::File) bootedOutFiles_[job.plistPath] = job.identity;
  if (job.source == Source::Registration && job.registration) {
    bootedOutRegistrations_.insert(registrationId(*job.registration));
    registrationJobs_.erase(registrationId(*job.registration));
  }
  log(id + " booted out by uid " + std::to_string(connection.uid));
  stopJob(id, true);
  return Json{{"ok", true}};
}

}  // namespace

OptionsResult parseServiceArguments(const std::vector<std::string>& args) {
  OptionsResult result;
  ServiceOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    auto number = [&](unsigned long max) -> std::optional<unsigned long> {
      const auto text = value();
      if (!text || text->empty() || text->size() > 10 || text->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
      const unsigned long n = std::strtoul(text->c_str(), nullptr, 10);
      if (n > max) return std::nullopt;
      return n;
    };
    if (arg == "--root") {
      const auto root = value();
      const auto normalized = root ? normalizeAbsolute(*root) : std::nullopt;
      if (!normalized) {
        result.error = "--root needs an absolute directory";
        return result;
      }
      options.paths.root = *normalized == "/" ? "" : *normalized;
    } else if (arg == "--console-uid") {
      const auto uid = number(0xFFFFFFFEul);
      if (!uid) {
        result.error = "--console-uid needs a user id";
        return result;
      }
      options.consoleUser = static_cast<uid_t>(*uid);
    } else if (arg == "--rescan-seconds") {
      const auto seconds = number(3600);
      if (!seconds || *seconds == 0) {
        result.error = "--rescan-seconds needs a number of seconds from 1 to 3600";
        return result;
      }
      options.rescanSeconds = static_cast<int>(*seconds);
    } else {
      result.error = "unknown argument \"" + arg + "\"";
      return result;
    }
  }
  result.options = std::move(options);
  return result;
}

int runService(const ServiceOptions& options) {
  Service service(options);
  return service.run();
}

}  // namespace macsim::launchd
