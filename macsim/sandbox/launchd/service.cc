#include "macsim/sandbox/launchd/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/errors.h"
#include "foundation/file_io.h"
#include "foundation/process.h"
#include "foundation/unique_fd.h"
#include "macsim/sandbox/launchd/ancestry.h"
#include "macsim/sandbox/launchd/authorization_broker.h"
#include "macsim/sandbox/launchd/handlers.h"
#include "macsim/sandbox/launchd/job_table.h"
#include "macsim/sandbox/launchd/loader.h"
#include "macsim/sandbox/launchd/log.h"
#include "macsim/sandbox/launchd/server.h"
#include "macsim/sandbox/launchd/signature.h"
#include "macsim/sandbox/launchd/spawn.h"
#include "macsim/sandbox/launchd/state.h"
#include "macsim/sandbox/launchd/user_files.h"
#include "macsim/sandbox/launchd/xauthority.h"
#include "macsim/sandbox/tree.h"

namespace macsim::launchd {

namespace {

constexpr int shutdownGraceMs = 5000;
// The longest the loop sleeps with nothing to wake it.
constexpr std::int64_t idleWakeMs = 1000;

std::int64_t monotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void logLine(const std::string& line) { log(line); }

struct NodeIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  off_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool operator==(const NodeIdentity&) const = default;
};

NodeIdentity identityOf(const struct stat& st) {
  return {st.st_dev,
          st.st_ino,
          st.st_mode,
          st.st_uid,
          st.st_gid,
          st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// Every directory from the root down to `path`, and the file itself: a rename, a new link or
// a swapped directory anywhere on the way changes one of them. A directory is known by what it
// is, not by its times: other entries coming and going in it (a job writing beside its program,
// anyone in /tmp) change nothing on the way, and a change on the way shows in the next node.
std::optional<std::vector<NodeIdentity>> pathIdentity(const std::string& path) {
  std::vector<NodeIdentity> nodes;
  std::size_t next = 0;
  while (true) {
    next = path.find('/', next + 1);
    const std::string prefix = next == std::string::npos ? path : path.substr(0, next);
    struct stat st {};
    if (::lstat(prefix.empty() ? "/" : prefix.c_str(), &st) != 0) return std::nullopt;
    NodeIdentity node = identityOf(st);
    if (S_ISDIR(st.st_mode)) node.size = node.modifiedNs = node.changedNs = 0;
    nodes.push_back(node);
    if (next == std::string::npos) break;
  }
  return nodes;
}

class SystemJobEnvironment : public JobEnvironment {
 public:
  SystemJobEnvironment(const Paths& paths, Accounts& accounts, CodeSigning& signing,
                       std::function<bool(const std::string&)> granted)
      : paths_(paths), accounts_(accounts), signing_(signing), granted_(std::move(granted)) {}

  std::int64_t nowMs() override { return monotonicMs(); }
  foundation::Result<pid_t> spawn(const SpawnSpec& spec) override { return spawnProcess(spec); }
  void signalGroup(pid_t group, int signal) override {
    ::kill(-group, signal);
    ::kill(group, signal);
  }
  bool groupExists(pid_t group) override { return ::kill(-group, 0) == 0 || errno == EPERM; }
  bool hasEntries(const std::string& directory) override {
    DIR* listing = ::opendir(directory.c_str());
    if (!listing) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") {
        found = true;
        break;
      }
    }
    ::closedir(listing);
    return found;
  }
  bool fullDiskAccess(const std::string& program) override { return granted_(program); }
  std::optional<PasswdEntry> account(uid_t uid) override { return accounts_.user(uid); }
  void log(const std::string& line) override { logLine(line); }

  foundation::Result<VerifiedProgram> openVerified(const std::string& program, const CodeIdentity& identity) override {
    const auto before = pathIdentity(program);
    if (!before) return foundation::fail(foundation::errnoMessage(program));
    foundation::UniqueFd fd{::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!fd.valid()) return foundation::fail(foundation::errnoMessage(program));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || identityOf(st) != before->back())
      return foundation::fail(program + " is no regular file");
    if (auto verified = signing_.verify(program, identity); !verified) return foundation::fail(verified.error());
    // What was checked must be what runs: the file, and every directory on its way, as before.
    const auto after = pathIdentity(program);
    if (!after || *after != *before || ::fstat(fd.get(), &st) != 0 || identityOf(st) != before->back())
      return foundation::fail(program + " changed while its signature was checked");
    VerifiedProgram opened;
    char start[2] = {};
    opened.script = ::pread(fd.get(), start, 2, 0) == 2 && start[0] == '#' && start[1] == '!';
    opened.fd = std::move(fd);
    return opened;
  }

  foundation::Result<SealedCopy> copySealed(const std::string& bundle, const std::string& plist,
                                            const std::string& label) override {
    const std::string copies = paths_.verifiedCopiesDirectory();
    if (!foundation::ensureDirectory(copies, 0700, foundation::Ownership{0, 0}))
      return foundation::fail(foundation::errnoMessage(copies));
    auto base = openDirectory(copies);
    if (!base) return foundation::fail(base.error());
    struct stat st {};
    if (::fstat(base->get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
      return foundation::fail(copies + " is not root's alone");
    // A label may be "." or "..": the prefix keeps every slot a name of its own.
    const std::string slot = "job-" + label;
    if (::fstatat(base->get(), slot.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      if (auto removed = removeTree(base->get(), slot); !removed) return foundation::fail(removed.error());
    if (auto made = makeDirectory(base->get(), slot, 0700, Owner{::geteuid(), ::getegid()}); !made)
      return foundation::fail(made.error());
    const std::string name = bundle.substr(bundle.find_last_of('/') + 1);
    CopyOptions options;
    options.owner = Owner{::geteuid(), ::getegid()};
    if (auto copied = copyTree(bundle, base->get(), slot + "/" + name, options); !copied)
      return foundation::fail("cannot copy " + bundle + ": " + copied.error());
    SealedCopy copy;
    copy.path = copies + "/" + slot + "/" + name;
    if (auto sealed = signing_.verifySealedFile(copy.path, plist); !sealed) return foundation::fail(sealed.error());
    const auto read = readBeneath(copy.path, plist, maxPlistSize, nullptr);
    if (!read.file) return foundation::fail(foundation::errnoMessage(bundle + "/" + plist, read.error));
    copy.plist = read.file->content;
    return copy;
  }

  void discardCopy(const std::string& label) override {
    auto base = openDirectory(paths_.verifiedCopiesDirectory());
    if (!base) return;
    const std::string slot = "job-" + label;
    struct stat st {};
    if (::fstatat(base->get(), slot.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (auto removed = removeTree(base->get(), slot); !removed) logLine("cannot remove the copy of " + label + ": " + removed.error());
  }

 private:
  const Paths& paths_;
  Accounts& accounts_;
  CodeSigning& signing_;
  std::function<bool(const std::string&)> granted_;
};

class SystemBrokerEnvironment : public BrokerEnvironment {
 public:
  SystemBrokerEnvironment(const ServiceOptions& options, ServiceState& state, Accounts& accounts)
      : options_(options), state_(state), accounts_(accounts) {}

  std::string policy() override { return state_.policy(); }
  AccountFiles accountFiles() override { return accounts_.files(); }
  void signal(pid_t pid, int signal) override { ::kill(pid, signal); }
  void log(const std::string& line) override { logLine(line); }
  std::int64_t nowMs() override { return monotonicMs(); }

  foundation::Result<DialogProcess> startDialog(const std::string& prompt, const std::string& display) override {
    // The dialog belongs to the session at the console, whoever asked: it greets that user.
    const auto user = accounts_.user(options_.consoleUser);
    if (!user)
      return foundation::fail("the console user uid " + std::to_string(options_.consoleUser) + " is not in " +
                              options_.paths.passwdFile());
    // It runs as an account of its own, as the system's authorization agent does: no user can
    // take its descriptors, write through them or answer for it.
    const auto agent = findUser(accounts_.files().passwd, dialogAccount);
    if (!agent || agent->uid == 0 || agent->uid == user->uid)
      return foundation::fail("no account " + std::string(dialogAccount) + " of its own in " +
                              options_.paths.passwdFile());
    const std::string runtime = options_.paths.runtimeDirectory(agent->uid);
    if (!foundation::ensureDirectory(runtime, 0700, foundation::Ownership{agent->uid, agent->gid}))
      return foundation::fail(foundation::errnoMessage(runtime));
    // The console user's cookies for this display, and only those, so the dialog reaches a
    // display with access control as the session does.
    std::optional<std::string> authority;
    if (const auto number = displayNumber(display)) {
      const Credentials credentials = accounts_.credentials(user->uid);
      const auto read = readBeneath(user->home, ".Xauthority", 1u << 16, &credentials);
      const std::string records = read.file ? authorityFor(read.file->content, *number) : std::string();
      if (!records.empty()) {
        authority = runtime + "/Xauthority";
        if (!foundation::writeAtomically(records, *authority, 0600, foundation::Ownership{agent->uid, agent->gid}))
          return foundation::fail(foundation::errnoMessage(*authority));
      }
    }
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return foundation::fail(foundation::errnoMessage("pipe"));
    foundation::UniqueFd inputRead{input[0]}, inputWrite{input[1]};
    if (::pipe2(output, O_CLOEXEC) != 0) return foundation::fail(foundation::errnoMessage("pipe"));
    foundation::UniqueFd outputRead{output[0]}, outputWrite{output[1]};
    int error[2];
    if (::pipe2(error, O_CLOEXEC) != 0) return foundation::fail(foundation::errnoMessage("pipe"));
    foundation::UniqueFd errorRead{error[0]}, errorWrite{error[1]};
    const std::string name = fullName(*user).empty() ? user->name : fullName(*user);
    SpawnSpec spec;
    spec.path = options_.paths.dialogProgram();
    spec.argv = {spec.path, "--prompt", prompt, "--user-name", name};
    spec.environment = {std::string("PATH=") + foundation::systemPath,
                        "HOME=" + agent->home,
                        "USER=" + agent->name,
                        "LOGNAME=" + agent->name,
                        "DISPLAY=" + display,
                        "XDG_RUNTIME_DIR=" + runtime,
                        "XDG_CACHE_HOME=" + runtime + "/cache",
                        "LC_ALL=C.UTF-8"};
    if (authority) spec.environment.push_back("XAUTHORITY=" + *authority);
    spec.uid = agent->uid;
    spec.gid = agent->gid;
    spec.userName = agent->name;
    spec.standardInputFd = inputRead.get();
    spec.standardOutputFd = outputWrite.get();
    // Its complaints (no display, …) reach our log through us, escaped: never our log itself.
    spec.standardErrorFd = errorWrite.get();
    const auto pid = spawnProcess(spec);
    if (!pid) return foundation::fail(pid.error());
    ::fcntl(inputWrite.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(outputRead.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(errorRead.get(), F_SETFL, O_NONBLOCK);
    DialogProcess process;
    process.complaints = std::move(errorRead);
    process.pid = *pid;
    process.toDialog = std::move(inputWrite);
    process.fromDialog = std::move(outputRead);
    return process;
  }

  foundation::Result<CommandProcess> startCommand(const std::string& command, bool fullDiskAccess) override {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return foundation::fail(foundation::errnoMessage("pipe"));
    foundation::UniqueFd readEnd{pipe[0]}, writeEnd{pipe[1]};
    SpawnSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"/bin/sh", "-c", command};
    spec.environment = {std::string("PATH=") + foundation::systemPath};
    spec.standardErrorFd = writeEnd.get();
    spec.dropProtectedCapabilities = false;
    if (!fullDiskAccess) spec.hideDirectory = options_.paths.protectedDirectory();
    const auto pid = spawnProcess(spec);
    if (!pid) return foundation::fail(pid.error());
    ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
    CommandProcess process;
    process.pid = *pid;
    process.errorOutput = std::move(readEnd);
    return process;
  }

 private:
  const ServiceOptions& options_;
  ServiceState& state_;
  Accounts& accounts_;
};

// The descriptors this process may open: what the connection limits are made from.
std::size_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return static_cast<std::size_t>(limit.rlim_cur);
}

class Service {
 public:
  explicit Service(ServiceOptions options)
      : options_(std::move(options)),
        state_(options_.paths, logLine),
        accounts_(options_.paths),
        signing_(options_.paths.codesignTool(),
                 options_.paths.root.empty() ? std::nullopt : std::optional<std::string>(options_.paths.codesignAnchors())),
        jobEnvironment_(options_.paths, accounts_, signing_, [this](const std::string& program) { return handlers_.grantedProgram(program); }),
        jobs_(jobEnvironment_),
        loader_(options_.paths, options_.consoleUser, jobs_, accounts_, logLine),
        brokerEnvironment_(options_, state_, accounts_),
        server_(limitsFor(descriptorLimit()), handlers_, logLine, monotonicMs),
        broker_(brokerEnvironment_, server_),
        handlers_(HandlerContext{options_.paths, options_.consoleUser, state_, jobs_, loader_, broker_, signing_,
                                 accounts_, server_, logLine,
                                 [](pid_t pid) { return requestingApplication(pid); }}) {}

  int run();

 private:
  foundation::Status setUp();
  void handleSignals();
  void reap();

  ServiceOptions options_;
  ServiceState state_;
  Accounts accounts_;
  CodesignTool signing_;
  SystemJobEnvironment jobEnvironment_;
  JobTable jobs_;
  JobLoader loader_;
  SystemBrokerEnvironment brokerEnvironment_;
  Server server_;
  AuthorizationBroker broker_;
  RequestHandlers handlers_;
  foundation::UniqueFd signals_;
  bool shuttingDown_ = false;
  std::int64_t shutdownDeadline_ = 0;
};

foundation::Status Service::setUp() {
  const auto& paths = options_.paths;
  // Passable, not listable: the state files are 0600, and every user's codesign reads the
  // trust store in codesign-anchors below it.
  if (!foundation::ensureDirectory(paths.stateDirectory(), 0711))
    return foundation::fail("cannot use the state directory " + paths.stateDirectory());
  if (!foundation::ensureDirectory(paths.socketDirectory(), 0755))
    return foundation::fail("cannot use the socket directory " + paths.socketDirectory());
  state_.load();
  // Copies of a previous life's launches: nothing runs from them now.
  if (auto state = openDirectory(paths.stateDirectory())) {
    struct stat st {};
    if (::fstatat(state->get(), Paths::verifiedCopiesName, &st, AT_SYMLINK_NOFOLLOW) == 0)
      if (auto removed = removeTree(state->get(), Paths::verifiedCopiesName); !removed) log(removed.error());
  }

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
  signals_.reset(::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signals_.valid()) return foundation::fail(foundation::errnoMessage("signalfd"));
  // Orphans of jobs come to us, so every process that ends is reaped here.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  // The boot: the launchd plists of the system, then the enabled registrations.
  loader_.setSwitchedOff([this](const std::string& path) { return handlers_.switchedOff(path); });
  loader_.loadAtBoot();
  handlers_.loadEnabledRegistrations();

  if (auto listening = server_.listen(paths.socketPath()); !listening) return listening;
  log("listening on " + paths.socketPath());
  return {};
}

int Service::run() {
  if (auto ready = setUp(); !ready) {
    log(ready.error());
    return 1;
  }
  while (true) {
    std::int64_t now = monotonicMs();
    if (shuttingDown_) {
      if (!jobs_.anyRunning() && !broker_.commandsRunning()) break;
      if (now >= shutdownDeadline_) {
        jobs_.killAll();
        broker_.killCommands();
        break;
      }
    } else {
      jobs_.schedule();
    }
    jobs_.tick();

    std::vector<Watch> watches;
    watches.push_back({signals_.get(), POLLIN, [this](short) { handleSignals(); }});
    server_.watches(watches);
    broker_.watches(watches);

    std::int64_t wake = now + idleWakeMs;
    for (const auto& at : {jobs_.nextWakeMs(), server_.nextWakeMs()})
      if (at) wake = std::min(wake, *at);
    if (shuttingDown_) wake = std::min(wake, shutdownDeadline_);
    now = monotonicMs();
    std::vector<pollfd> fds;
    fds.reserve(watches.size());
    for (const auto& watch : watches) fds.push_back({watch.fd, watch.events, 0});
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<std::int64_t>(wake - now, 0, idleWakeMs)));
    if (ready < 0 && errno != EINTR) {
      log("poll: " + foundation::errnoMessage());
      return 1;
    }
    for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i)
      if (fds[i].revents != 0) watches[i].ready(fds[i].revents);
    reap();
    broker_.settle();
    jobs_.tick();
    server_.processPending();
  }
  log("stopped");
  return 0;
}

void Service::handleSignals() {
  signalfd_siginfo info{};
  while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGCHLD || shuttingDown_) continue;
    log("signal " + std::to_string(info.ssi_signo) + ": stopping every job");
    shuttingDown_ = true;
    shutdownDeadline_ = monotonicMs() + shutdownGraceMs;
    server_.stopListening();
    jobs_.stopAll(shutdownDeadline_);
    broker_.shutdown();
  }
}

void Service::reap() {
  while (true) {
    int raw = 0;
    const pid_t pid = ::waitpid(-1, &raw, WNOHANG);
    if (pid <= 0) break;
    const int status = foundation::decodeWaitStatus(raw);
    if (!jobs_.reaped(pid, status)) broker_.reaped(pid, status);
  }
}

}  // namespace

foundation::Result<ServiceOptions> parseServiceArguments(const std::vector<std::string>& args) {
  using foundation::fail;
  ServiceOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const std::optional<std::string> value = i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
    if (arg == "--root") {
      const auto normalized = value ? normalizeAbsolute(*value) : std::nullopt;
      if (!normalized) return fail("--root needs an absolute directory");
      options.paths.root = *normalized == "/" ? "" : *normalized;
      ++i;
    } else if (arg == "--console-uid") {
      if (!value || value->empty() || value->size() > 10 || value->find_first_not_of("0123456789") != std::string::npos ||
          std::strtoul(value->c_str(), nullptr, 10) > 0xFFFFFFFEul)
        return fail("--console-uid needs a user id");
      options.consoleUser = static_cast<uid_t>(std::strtoul(value->c_str(), nullptr, 10));
      ++i;
    } else {
      return fail("unknown argument \"" + arg + "\"");
    }
  }
  return options;
}

int runService(const ServiceOptions& options) {
  Service service(options);
  return service.run();
}

}  // namespace macsim::launchd
