#include "macsim/sandbox/launchd/job_table.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>

#include "foundation/process.h"

namespace macsim::launchd {

namespace {

using foundation::Json;

// A job that ended leaves its process group to die; how often the table looks whether it has.
constexpr std::int64_t groupPollMs = 50;
// How long after a SIGKILL before the table tries again.
constexpr std::int64_t killRetryMs = 60000;
// Queue directories are looked at once a second.
constexpr std::int64_t queuePollMs = 1000;
// The status of a start that ran nothing (no program, a signature that does not match).
constexpr int notRun = 126;
constexpr int notFound = 127;

}  // namespace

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

std::string jobId(const std::string& domain, const std::string& label) { return domain + "/" + label; }

const char* sourceName(Source source) {
  switch (source) {
    case Source::Registration: return "registration";
    case Source::File: return "file";
    case Source::Bootstrap: return "bootstrap";
  }
  return "file";
}

foundation::Result<std::string> JobTable::load(JobSpec spec) {
  const std::string id = jobId(spec.domain, spec.definition.label);
  if (jobs_.count(id)) return foundation::fail(id + " is already loaded");
  if (userHasMaxJobs(spec.user))
    return foundation::fail("uid " + std::to_string(*spec.user) + " has " + std::to_string(maxJobsPerUser) +
                            " jobs loaded, the most a user may have");
  if (spec.definition.throttleInterval == 0)
    environment_.log(id + ": ThrottleInterval 0 is ignored; it restarts at most every " +
                     std::to_string(defaultThrottleSeconds) + " seconds");
  Job job;
  job.spec = std::move(spec);
  jobs_.emplace(id, std::move(job));
  return id;
}

bool JobTable::userHasMaxJobs(std::optional<uid_t> user) const {
  if (!user || *user == 0) return false;
  const auto count =
      std::count_if(jobs_.begin(), jobs_.end(), [&](const auto& entry) { return entry.second.spec.user == user; });
  return static_cast<std::size_t>(count) >= maxJobsPerUser;
}

const Job* JobTable::find(const std::string& id) const {
  const auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : &it->second;
}

bool JobTable::loaded(const std::string& id) const { return jobs_.count(id) != 0; }

std::optional<std::string> JobTable::idForRegistration(const RegistrationKey& key, bool leaving) const {
  for (const auto& [id, job] : jobs_) {
    if ((job.removeWhenStopped && !leaving) || !job.spec.registration) continue;
    const auto& r = *job.spec.registration;
    if (r.kind == key.kind && r.bundle == key.bundle && r.plist == key.plist) return id;
  }
  return std::nullopt;
}

void JobTable::remove(std::map<std::string, Job>::iterator it) {
  environment_.log(it->first + " removed");
  if (it->second.spec.sealedPlist) environment_.discardCopy(it->second.spec.definition.label);
  jobs_.erase(it);
}

bool JobTable::unload(const std::string& id, std::function<void()> whenGone) {
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) return false;
  Job& job = it->second;
  if (job.removeWhenStopped) {
    if (whenGone) waiters_[id].push_back(std::move(whenGone));
    return true;
  }
  if (job.pid <= 0) {
    const pid_t lingering = job.lastGroup;
    remove(it);
    if (!whenGone) return true;
    // The last instance ended, but what it left in its group may still be dying.
    for (auto& ending : endings_) {
      if (ending.group == lingering) {
        ending.waiters.push_back(std::move(whenGone));
        return true;
      }
    }
    if (lingering > 0 && environment_.groupExists(lingering)) {
      endings_.push_back({lingering, {std::move(whenGone)}});
      return true;
    }
    whenGone();
    return true;
  }
  job.removeWhenStopped = true;
  job.restartWhenStopped = false;
  if (whenGone) waiters_[id].push_back(std::move(whenGone));
  stop(id, job);
  return true;
}

bool JobTable::kickstart(const std::string& id, bool restart) {
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) return false;
  Job& job = it->second;
  if (job.removeWhenStopped) return true;  // on its way out: it does not start again
  if (job.pid > 0) {
    if (restart) {
      job.restartWhenStopped = true;
      stop(id, job);
    }
    return true;
  }
  job.run.kickstart = true;
  schedule();
  return true;
}

void JobTable::schedule() {
  const std::int64_t now = environment_.nowMs();
  for (auto& [id, job] : jobs_) {
    if (job.run.running || job.stopping || job.removeWhenStopped) continue;
    bool queue = false;
    for (const auto& directory : job.spec.definition.queueDirectories)
      if (environment_.hasEntries(directory)) queue = true;
    if (decideStart(job.spec.definition, job.run, queue, now).start) start(id, job);
  }
}

void JobTable::report(const std::string& id, Job& job, const std::string& text) {
  if (job.lastReport == text) return;
  job.lastReport = text;
  environment_.log(id + ": " + text);
}

void JobTable::start(const std::string& id, Job& job) {
  job.run.everStarted = true;
  job.run.lastStartMs = environment_.nowMs();
  job.run.kickstart = false;
  std::optional<SealedCopy> sealed;
  if (job.spec.checkSignature && job.spec.identity && job.spec.bundle && job.spec.sealedPlist) {
    // The bundle belongs to its user: what runs as root is what a copy of root's own holds,
    // the plist included, once that copy's seal is checked.
    auto copied = environment_.copySealed(*job.spec.bundle, *job.spec.sealedPlist, job.spec.definition.label);
    std::optional<JobDefinition> definition;
    if (copied) {
      auto decoded = decodeJobPlist(copied->plist);
      if (!decoded) copied = foundation::fail("its sealed launchd property list is invalid: " + decoded.error());
      else if (decoded->label != job.spec.definition.label)
        copied = foundation::fail("its sealed launchd property list names the label " + decoded->label);
      else definition = std::move(*decoded);
    }
    if (!copied) {
      report(id, job, "not started: its launchd property list is not the one sealed in " + *job.spec.bundle + ": " +
                          copied.error());
      job.run.lastExit = notRun;
      return;
    }
    job.spec.definition = std::move(*definition);
    sealed = std::move(copied.value());
  }
  const auto& definition = job.spec.definition;
  const auto line = programLine(definition, job.spec.bundle);
  if (!line) {
    report(id, job, "names no program it can run");
    job.run.lastExit = notFound;
    return;
  }
  SpawnSpec spec;
  spec.path = line->path;
  spec.argv = line->argv;
  std::optional<VerifiedProgram> verified;
  if (job.spec.checkSignature) {
    if (!job.spec.identity) {
      report(id, job, "not started: " + line->path + " was not signed when it was registered");
      job.run.lastExit = notRun;
      return;
    }
    std::string program = line->path;
    if (sealed) {
      const std::string& bundle = *job.spec.bundle;
      if (!line->path.starts_with(bundle + "/")) {
        report(id, job, "not started: " + line->path + " lies outside its bundle " + bundle);
        job.run.lastExit = notRun;
        return;
      }
      program = sealed->path + line->path.substr(bundle.size());
      spec.boundCopy = SpawnSpec::BoundCopy{sealed->path, bundle};
    }
    auto opened = environment_.openVerified(program, *job.spec.identity);
    if (!opened) {
      const auto& identity = *job.spec.identity;
      report(id, job, "not started: the code signature of " + line->path + " does not match its registration (" +
                          identity.identifier + (identity.team.empty() ? ", no team" : ", team " + identity.team) +
                          "): " + opened.error());
      job.run.lastExit = notRun;
      return;
    }
    verified = std::move(opened.value());
    spec.executableFd = verified->fd.get();
    spec.executableIsScript = verified->script;
  }
  spec.environment.push_back(std::string("PATH=") + foundation::systemPath);
  for (const auto& [name, value] : definition.environmentVariables) {
    if (name == "PATH") spec.environment[0] = "PATH=" + value;
    else spec.environment.push_back(name + "=" + value);
  }
  if (job.spec.user) {
    spec.uid = *job.spec.user;
    spec.gid = 20;  // staff, for a user the accounts do not know
    std::string home = "/";
    if (const auto account = environment_.account(*job.spec.user)) {
      spec.gid = account->gid;
      spec.userName = account->name;
      home = account->home;
    }
    for (const auto& entry : {"HOME=" + home, "USER=" + spec.userName, "LOGNAME=" + spec.userName})
      if (!definition.environmentVariables.count(entry.substr(0, entry.find('=')))) spec.environment.push_back(entry);
  }
  spec.umask = definition.umask;
  spec.workingDirectory = definition.workingDirectory.value_or("/");
  spec.standardOutPath = definition.standardOutPath;
  spec.standardErrorPath = definition.standardErrorPath;
  job.granted = environment_.fullDiskAccess(line->path);
  spec.dropProtectedCapabilities = !job.granted;
  const auto pid = environment_.spawn(spec);
  if (!pid) {
    report(id, job, "cannot start: " + pid.error());
    job.run.lastExit = notFound;
    return;
  }
  job.pid = *pid;
  job.lastGroup = *pid;
  job.run.running = true;
  job.lastReport.clear();
  ++job.runs;
  environment_.log(id + " started (pid " + std::to_string(*pid) + ", " + line->path +
                   (job.granted ? ", Full Disk Access)" : ", no Full Disk Access)"));
}

void JobTable::stop(const std::string& id, Job& job) {
  if (job.pid <= 0 || job.stopping) return;
  environment_.signalGroup(job.pid, SIGTERM);
  job.stopping = true;
  job.killAtMs = environment_.nowMs() + static_cast<std::int64_t>(job.spec.definition.exitTimeOut) * 1000;
  environment_.log(id + " stopping (pid " + std::to_string(job.pid) + ")");
}

bool JobTable::reaped(pid_t pid, int status) {
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    Job& job = it->second;
    if (job.pid != pid) continue;
    // What the job left behind in its process group ends with it.
    environment_.signalGroup(pid, SIGKILL);
    job.pid = 0;
    job.run.running = false;
    job.run.lastExit = status;
    job.stopping = false;
    environment_.log(it->first + " (pid " + std::to_string(pid) + ") exited with status " + std::to_string(status));
    if (job.removeWhenStopped) {
      Ending ending{pid, {}};
      if (auto waiting = waiters_.find(it->first); waiting != waiters_.end()) {
        ending.waiters = std::move(waiting->second);
        waiters_.erase(waiting);
      }
      if (!ending.waiters.empty()) endings_.push_back(std::move(ending));
      remove(it);
    } else if (job.restartWhenStopped) {
      job.restartWhenStopped = false;
      job.run.kickstart = true;
    }
    return true;
  }
  return false;
}

void JobTable::tick() {
  const std::int64_t now = environment_.nowMs();
  for (auto& [id, job] : jobs_) {
    if (!job.stopping || job.pid <= 0 || now < job.killAtMs) continue;
    environment_.log(id + " did not end after SIGTERM: SIGKILL");
    environment_.signalGroup(job.pid, SIGKILL);
    job.killAtMs = now + killRetryMs;
  }
  // Waiters are called after the list is settled: they answer clients, which may unload more.
  std::vector<std::function<void()>> done;
  for (auto it = endings_.begin(); it != endings_.end();) {
    if (environment_.groupExists(it->group)) {
      ++it;
      continue;
    }
    for (auto& waiter : it->waiters) done.push_back(std::move(waiter));
    it = endings_.erase(it);
  }
  for (auto& waiter : done) waiter();
}

std::optional<std::int64_t> JobTable::nextWakeMs() const {
  const std::int64_t now = environment_.nowMs();
  std::optional<std::int64_t> wake;
  auto earliest = [&](std::int64_t at) { wake = wake ? std::min(*wake, at) : at; };
  if (!endings_.empty()) earliest(now + groupPollMs);
  for (const auto& [id, job] : jobs_) {
    if (job.stopping) earliest(job.killAtMs);
    if (job.run.running || job.stopping || job.removeWhenStopped) continue;
    if (!job.spec.definition.queueDirectories.empty()) earliest(now + queuePollMs);
    const auto decision = decideStart(job.spec.definition, job.run, false, now);
    if (decision.start) earliest(now);
    if (decision.retryAtMs) earliest(*decision.retryAtMs);
  }
  return wake;
}

void JobTable::stopAll(std::int64_t deadlineMs) {
  for (auto& [id, job] : jobs_) {
    job.removeWhenStopped = true;
    if (job.pid <= 0) continue;
    environment_.signalGroup(job.pid, SIGTERM);
    job.stopping = true;
    job.killAtMs = deadlineMs;
  }
}

void JobTable::killAll() {
  for (auto& [id, job] : jobs_)
    if (job.pid > 0) environment_.signalGroup(job.pid, SIGKILL);
}

bool JobTable::anyRunning() const {
  return std::any_of(jobs_.begin(), jobs_.end(), [](const auto& entry) { return entry.second.pid > 0; });
}

Json JobTable::describe(const std::string& id) const {
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) return Json();
  const Job& job = it->second;
  Json description{{"id", id},
                   {"domain", job.spec.domain},
                   {"label", job.spec.definition.label},
                   {"source", sourceName(job.spec.source)},
                   {"plist", job.spec.plistPath},
                   {"runs", job.runs},
                   {"fullDiskAccess", job.granted}};
  description["state"] = job.stopping ? "stopping" : job.pid > 0 ? "running" : "waiting";
  description["pid"] = job.pid > 0 ? Json(job.pid) : Json(nullptr);
  description["lastExitStatus"] = job.run.lastExit ? Json(*job.run.lastExit) : Json(nullptr);
  if (const auto line = programLine(job.spec.definition, job.spec.bundle)) {
    description["program"] = line->path;
    description["arguments"] = line->argv;
  }
  if (job.spec.bundle) description["bundle"] = *job.spec.bundle;
  description["uid"] = job.spec.user ? *job.spec.user : 0;
  return description;
}

Json JobTable::list() const {
  Json list = Json::array();
  for (const auto& [id, job] : jobs_) list.push_back(describe(id));
  return list;
}

}  // namespace macsim::launchd
