// Where jobs come from: /Library/LaunchDaemons and /Library/LaunchAgents read once, when the
// service starts (the simulated Mac's boot); plists named to `bootstrap`; the plists of
// enabled daemon registrations. Nothing is looked at again by itself: a changed or new file
// takes effect when it is bootstrapped, as with launchd.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"
#include "macsim/sandbox/launchd/accounts.h"
#include "macsim/sandbox/launchd/job_definition.h"
#include "macsim/sandbox/launchd/job_table.h"
#include "macsim/sandbox/launchd/paths.h"
#include "macsim/sandbox/launchd/registrations.h"

namespace macsim::launchd {

inline constexpr std::size_t maxPlistSize = 1u << 20;

// Why a plist did not load, in launchctl's terms.
enum class LoadProblem {
  None,
  NoSuchFile,     // nothing there (or nothing the requester can see)
  BadFile,        // a link, no regular file, unreadable, not owned as it must be, writable by others
  Invalid,        // no valid job definition
  AlreadyLoaded,  // a job with its label is loaded in the domain
  TooManyJobs,    // the domain's user has the most jobs a user may have
};

struct LoadOutcome {
  LoadProblem problem = LoadProblem::None;
  std::string path;
  std::string text;  // for people; never quotes the file
  std::string id;    // the loaded job
};

// A plist of /Library/LaunchDaemons that the boot would load: an item of "Allow in the
// Background".
struct DaemonFile {
  std::string path;
  std::string label;
  std::string program;  // what it runs (Program, else argv[0])
};

class JobLoader {
 public:
  JobLoader(Paths paths, uid_t consoleUser, JobTable& jobs, Accounts& accounts,
            std::function<void(const std::string&)> log);

  // The boot: every *.plist of /Library/LaunchDaemons into the system domain, of
  // /Library/LaunchAgents into the console user's gui domain; root's files only (owned by
  // root, writable by nobody else). Of two definitions of one label the first (by name) wins.
  void loadAtBoot();

  // bootstrap DOMAIN PATH: a plist, or each *.plist of a directory, read as `requester`. A
  // system domain plist must be root's, a gui/UID one root's or UID's, and writable by
  // nobody else. One outcome per plist.
  std::vector<LoadOutcome> bootstrap(const Domain& domain, const std::string& path, uid_t requester);

  // The label a plist defines (bootout DOMAIN PATH), read as `requester`.
  LoadOutcome labelOf(const std::string& path, uid_t requester);

  // The job of an enabled daemon registration, its plist read as the registration's owner
  // (no links below the bundle).
  LoadOutcome loadRegistration(const Registration& registration);

  // Every plist of /Library/LaunchDaemons the boot would load (root's, valid), by name.
  std::vector<DaemonFile> daemonFiles();
  // One of them into the system domain, as the boot loads it.
  LoadOutcome loadDaemonFile(const std::string& path);

  // Plists of /Library/LaunchDaemons switched off in "Allow in the Background": neither the
  // boot nor a bootstrap into the system domain loads them.
  void setSwitchedOff(std::function<bool(const std::string& path)> switchedOff) { switchedOff_ = std::move(switchedOff); }

 private:
  LoadOutcome loadFile(const Domain& domain, const std::string& path, const Credentials* as,
                       const std::vector<uid_t>& owners, Source source);
  std::vector<std::string> plistsIn(const std::string& directory, const Credentials* as, int& error);
  // The definition at `path` when it may be loaded: owned by one of `owners`, writable by
  // nobody else, valid; else why not in `refusal`.
  std::optional<JobDefinition> checkedDefinition(const std::string& path, const Credentials* as,
                                                 const std::vector<uid_t>& owners, LoadOutcome& refusal);

  Paths paths_;
  uid_t consoleUser_;
  JobTable& jobs_;
  Accounts& accounts_;
  std::function<void(const std::string&)> log_;
  std::function<bool(const std::string&)> switchedOff_;
};

// The plist of a daemon registration, relative to its bundle.
std::string daemonPlistRelative(const RegistrationKey& key);

}  // namespace macsim::launchd
