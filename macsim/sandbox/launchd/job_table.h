// The jobs launchd has loaded: which start when, their processes, their stops and their ends.
// Everything it does to the system goes through a JobEnvironment, so the table itself is
// plain bookkeeping and runs against a fake in tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"
#include "foundation/result.h"
#include "foundation/unique_fd.h"
#include "macsim/accounts/user_database.h"
#include "macsim/sandbox/launchd/job_definition.h"
#include "macsim/sandbox/launchd/registrations.h"
#include "macsim/sandbox/launchd/schedule.h"
#include "macsim/sandbox/launchd/signature.h"
#include "macsim/sandbox/launchd/spawn.h"

namespace macsim::launchd {

// "system" or "gui/UID"; the user of a gui domain.
struct Domain {
  std::string name;
  std::optional<uid_t> user;
};
std::optional<Domain> parseDomain(std::string_view text);

std::string jobId(const std::string& domain, const std::string& label);

// Where a job's definition came from: a service-management registration, the scan of
// /Library/LaunchDaemons or /Library/LaunchAgents at the service's start, or `bootstrap`.
enum class Source { Registration, File, Bootstrap };
const char* sourceName(Source source);

struct JobSpec {
  std::string domain = "system";
  std::optional<uid_t> user;  // gui domains: whose job it is
  JobDefinition definition;
  Source source = Source::File;
  std::string plistPath;
  std::optional<std::string> bundle;  // registered daemons: BundleProgram's base
  std::optional<RegistrationKey> registration;
  // Registered daemons run only while their program's signature matches `identity` (absent:
  // it was unsigned when registered, and never runs).
  bool checkSignature = false;
  std::optional<CodeIdentity> identity;
  // Registered daemons: the plist relative to the bundle. Its sealed bytes, as a verified copy
  // of the bundle holds them, are what each launch runs by.
  std::optional<std::string> sealedPlist;
};

// A program opened for its launch after its signature was checked: the launch runs exactly
// this file, whatever takes its path afterwards.
struct VerifiedProgram {
  foundation::UniqueFd fd;
  bool script = false;  // starts with "#!": its interpreter needs the descriptor open
};

// A copy of a bundle that only root can write, made for one launch, whose seal was valid.
struct SealedCopy {
  std::string path;   // the copy's bundle directory
  std::string plist;  // the bytes of the plist asked for, as the copy holds them
};

class JobEnvironment {
 public:
  virtual ~JobEnvironment() = default;
  // Monotonic milliseconds.
  virtual std::int64_t nowMs() = 0;
  // Starts a process as `spec` says; its pid, or why it could not.
  virtual foundation::Result<pid_t> spawn(const SpawnSpec& spec) = 0;
  // Sends `signal` to the process group `group` and to its leader.
  virtual void signalGroup(pid_t group, int signal) = 0;
  // Whether any process of the process group `group` is left.
  virtual bool groupExists(pid_t group) = 0;
  // Whether `directory` holds any entry (a queue directory with work).
  virtual bool hasEntries(const std::string& directory) = 0;
  // Whether `program` (links resolved) lies inside a bundle with Full Disk Access.
  virtual bool fullDiskAccess(const std::string& program) = 0;
  // The account of `uid`, for the user and groups of a gui domain's job; absent when unknown.
  virtual std::optional<PasswdEntry> account(uid_t uid) = 0;
  // Opens `program` (not through a link) and checks that its own signature is valid and
  // matches `identity`; a failure with the reason otherwise.
  virtual foundation::Result<VerifiedProgram> openVerified(const std::string& program, const CodeIdentity& identity) = 0;
  // Copies `bundle` for a launch of the job `label` (replacing its last copy), checks that the
  // copy's plist `plist` (relative to the bundle) is as the copy's seal has it, the seal valid
  // and from a trusted signer, and reads it. Nothing of the copy is the bundle owner's to
  // write; a failure with the reason otherwise.
  virtual foundation::Result<SealedCopy> copySealed(const std::string& bundle, const std::string& plist,
                                                    const std::string& label) = 0;
  // Removes what copySealed made for `label`, if anything.
  virtual void discardCopy(const std::string& label) = 0;
  // One line for the log.
  virtual void log(const std::string& line) = 0;
};

struct Job {
  JobSpec spec;
  RunState run;
  pid_t pid = 0;
  pid_t lastGroup = 0;  // the process group of the last instance, until it is gone
  int runs = 0;
  bool granted = false;  // Full Disk Access of the running or last instance
  bool stopping = false;
  std::int64_t killAtMs = 0;
  bool removeWhenStopped = false;
  bool restartWhenStopped = false;
  std::string lastReport;  // the last start problem logged, so a throttled retry logs it once
};

// The most jobs a user's own domain (gui/UID, UID not 0) holds, also counting those being
// booted out: one user cannot fill the service with jobs that start and restart.
inline constexpr std::size_t maxJobsPerUser = 64;

class JobTable {
 public:
  explicit JobTable(JobEnvironment& environment) : environment_(environment) {}

  // Loads `spec` under DOMAIN/LABEL; its id, or a failure when a job with that id is loaded
  // or the domain's user has maxJobsPerUser. The job starts at the next schedule() when its
  // definition asks for it.
  foundation::Result<std::string> load(JobSpec spec);

  // Whether a job of `user`'s own domain would be one too many (never for root's).
  bool userHasMaxJobs(std::optional<uid_t> user) const;

  // A loaded job, also one that is being unloaded until its instance has ended (print finds
  // it, and a label is not free before then).
  const Job* find(const std::string& id) const;
  bool loaded(const std::string& id) const;
  // The id of the job of a daemon registration; with `leaving`, also of one being unloaded.
  std::optional<std::string> idForRegistration(const RegistrationKey& key, bool leaving) const;

  // Unloads `id`: its instance is stopped (SIGTERM to its process group, SIGKILL after
  // ExitTimeOut) and the job goes once it has ended, never to start again. `whenGone` (may be
  // empty) is called once the instance and its whole process group are gone, at once when
  // none is left; a job being unloaded already gets the waiter only. False when no such job is
  // loaded.
  bool unload(const std::string& id, std::function<void()> whenGone = {});

  // Starts `id` now, not throttled; a running instance is left alone, or with `restart`
  // stopped and started again; a job being unloaded is left to end. False for an unknown job.
  bool kickstart(const std::string& id, bool restart);

  // Starts every job that is due.
  void schedule();
  // A child ended; false when `pid` was none of the jobs'.
  bool reaped(pid_t pid, int status);
  // Sends SIGKILL where a stop took too long, and calls the waiters of groups that are gone.
  void tick();
  // When the table wants tick() or schedule() again (absolute monotonic milliseconds).
  std::optional<std::int64_t> nextWakeMs() const;

  // Shutdown: every instance gets SIGTERM, and SIGKILL at `deadlineMs`.
  void stopAll(std::int64_t deadlineMs);
  void killAll();
  bool anyRunning() const;

  foundation::Json describe(const std::string& id) const;
  foundation::Json list() const;

 private:
  void start(const std::string& id, Job& job);
  void stop(const std::string& id, Job& job);
  void report(const std::string& id, Job& job, const std::string& text);
  // Drops a job that has no instance, and its verified copy.
  void remove(std::map<std::string, Job>::iterator it);

  struct Ending {
    pid_t group = 0;
    std::vector<std::function<void()>> waiters;
  };

  JobEnvironment& environment_;
  std::map<std::string, Job> jobs_;
  std::map<std::string, std::vector<std::function<void()>>> waiters_;  // job id → unload waiters
  std::vector<Ending> endings_;  // instances that ended, whose process groups may linger
};

}  // namespace macsim::launchd
