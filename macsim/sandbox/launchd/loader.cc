#include "macsim/sandbox/launchd/loader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "foundation/errors.h"
#include "foundation/unique_fd.h"
#include "macsim/sandbox/launchd/job_definition.h"

namespace macsim::launchd {

namespace {

bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

// The outcome of a plist at `path` that is not loaded, for `problem`, with `text` for people.
LoadOutcome refused(const std::string& path, LoadProblem problem, std::string text) {
  LoadOutcome outcome;
  outcome.path = path;
  outcome.problem = problem;
  outcome.text = std::move(text);
  return outcome;
}

}  // namespace

std::string daemonPlistRelative(const RegistrationKey& key) { return "Contents/Library/LaunchDaemons/" + key.plist; }

JobLoader::JobLoader(Paths paths, uid_t consoleUser, JobTable& jobs, Accounts& accounts,
                     std::function<void(const std::string&)> log)
    : paths_(std::move(paths)), consoleUser_(consoleUser), jobs_(jobs), accounts_(accounts), log_(std::move(log)) {}

std::vector<std::string> JobLoader::plistsIn(const std::string& directory, const Credentials* as, int& error) {
  std::vector<std::string> names;
  const FileAccessAs access(as);
  if (!access.ok()) {
    error = EPERM;
    return names;
  }
  DIR* listing = ::opendir(directory.c_str());
  if (!listing) {
    error = errno;
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() > 6 && name.ends_with(".plist") && name[0] != '.') names.push_back(name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  error = 0;
  return names;
}

std::optional<JobDefinition> JobLoader::checkedDefinition(const std::string& path, const Credentials* as,
                                                         const std::vector<uid_t>& owners, LoadOutcome& refusal) {
  const auto [directory, name] = splitLast(path);
  const auto read = readBeneath(directory, name, maxPlistSize, as);
  if (!read.file) {
    if (missing(read.error)) refusal = refused(path, LoadProblem::NoSuchFile, path + ": No such file or directory");
    else
      refusal = refused(path, LoadProblem::BadFile,
                        read.error == ELOOP ? path + ": a link, not a regular file"
                                            : foundation::errnoMessage(path, read.error));
    return std::nullopt;
  }
  const auto& st = read.file->status;
  if (std::find(owners.begin(), owners.end(), st.st_uid) == owners.end() || (st.st_mode & 022) != 0) {
    refusal = refused(path, LoadProblem::BadFile,
                      path + ": bad ownership or permissions (owner uid " + std::to_string(st.st_uid) + ", mode " +
                          std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
                          std::to_string(st.st_mode & 7) + ")");
    return std::nullopt;
  }
  auto decoded = decodeJobPlist(read.file->content);
  if (!decoded) {
    refusal = refused(path, LoadProblem::Invalid, path + ": " + decoded.error());
    return std::nullopt;
  }
  return std::move(*decoded);
}

LoadOutcome JobLoader::loadFile(const Domain& domain, const std::string& path, const Credentials* as,
                                const std::vector<uid_t>& owners, Source source) {
  LoadOutcome refusal;
  auto decoded = checkedDefinition(path, as, owners, refusal);
  if (!decoded) return refusal;
  if (!domain.user && switchedOff_ && switchedOff_(path))
    return refused(path, LoadProblem::BadFile, path + ": switched off in Allow in the Background");
  JobSpec spec;
  spec.domain = domain.name;
  spec.user = domain.user;
  spec.definition = std::move(*decoded);
  spec.source = source;
  spec.plistPath = path;
  const bool full = jobs_.userHasMaxJobs(spec.user);
  auto loaded = jobs_.load(std::move(spec));
  if (!loaded)
    return refused(path, full ? LoadProblem::TooManyJobs : LoadProblem::AlreadyLoaded, path + ": " + loaded.error());
  LoadOutcome outcome;
  outcome.path = path;
  outcome.id = *loaded;
  return outcome;
}

void JobLoader::loadAtBoot() {
  const struct {
    std::string directory;
    Domain domain;
  } places[] = {
      {paths_.daemonsDirectory(), {"system", std::nullopt}},
      // The system's launch agents run in the console user's GUI domain, as that user.
      {paths_.agentsDirectory(), {"gui/" + std::to_string(consoleUser_), consoleUser_}},
  };
  for (const auto& place : places) {
    int error = 0;
    for (const auto& name : plistsIn(place.directory, nullptr, error)) {
      const auto outcome = loadFile(place.domain, place.directory + "/" + name, nullptr, {0}, Source::File);
      if (outcome.problem == LoadProblem::None) log_(outcome.id + " loaded from " + outcome.path);
      else log_("not loading " + outcome.text);
    }
  }
}

std::vector<LoadOutcome> JobLoader::bootstrap(const Domain& domain, const std::string& path, uid_t requester) {
  const Credentials credentials = accounts_.credentials(requester);
  const Credentials* as = requester == 0 ? nullptr : &credentials;
  std::vector<uid_t> owners{0};
  if (domain.user && *domain.user != 0) owners.push_back(*domain.user);
  const StatOutcome target = statBeneath(path, "", as);
  if (target.status && S_ISDIR(target.status->st_mode)) {
    int error = 0;
    const auto names = plistsIn(path, as, error);
    std::vector<LoadOutcome> outcomes;
    if (error) outcomes.push_back(refused(path, LoadProblem::BadFile, foundation::errnoMessage(path, error)));
    for (const auto& name : names) outcomes.push_back(loadFile(domain, path + "/" + name, as, owners, Source::Bootstrap));
    return outcomes;
  }
  return {loadFile(domain, path, as, owners, Source::Bootstrap)};
}

LoadOutcome JobLoader::labelOf(const std::string& path, uid_t requester) {
  const Credentials credentials = accounts_.credentials(requester);
  const auto [directory, name] = splitLast(path);
  const auto read = readBeneath(directory, name, maxPlistSize, requester == 0 ? nullptr : &credentials);
  if (!read.file)
    return refused(path, missing(read.error) ? LoadProblem::NoSuchFile : LoadProblem::BadFile,
                   foundation::errnoMessage(path, read.error));
  auto decoded = decodeJobPlist(read.file->content);
  if (!decoded) return refused(path, LoadProblem::Invalid, path + ": " + decoded.error());
  LoadOutcome outcome;
  outcome.path = path;
  outcome.id = decoded->label;
  return outcome;
}

std::vector<DaemonFile> JobLoader::daemonFiles() {
  std::vector<DaemonFile> files;
  int error = 0;
  for (const auto& name : plistsIn(paths_.daemonsDirectory(), nullptr, error)) {
    const std::string path = paths_.daemonsDirectory() + "/" + name;
    LoadOutcome refusal;
    const auto definition = checkedDefinition(path, nullptr, {0}, refusal);
    if (!definition) continue;
    const auto line = programLine(*definition, std::nullopt);
    files.push_back({path, definition->label, line ? line->path : std::string()});
  }
  return files;
}

LoadOutcome JobLoader::loadDaemonFile(const std::string& path) {
  return loadFile({"system", std::nullopt}, path, nullptr, {0}, Source::File);
}

LoadOutcome JobLoader::loadRegistration(const Registration& registration) {
  const auto& key = registration.key;
  LoadOutcome outcome;
  outcome.path = key.bundle + "/" + daemonPlistRelative(key);
  const Credentials credentials = accounts_.credentials(registration.owner);
  const auto read = readBeneath(key.bundle, daemonPlistRelative(key), maxPlistSize,
                                registration.owner == 0 ? nullptr : &credentials);
  if (!read.file)
    return refused(outcome.path, missing(read.error) ? LoadProblem::NoSuchFile : LoadProblem::BadFile,
                   "cannot read " + outcome.path + " of an enabled registration");
  auto decoded = decodeJobPlist(read.file->content);
  if (!decoded) return refused(outcome.path, LoadProblem::Invalid, outcome.path + ": " + decoded.error());
  JobSpec spec;
  spec.definition = std::move(*decoded);
  spec.source = Source::Registration;
  spec.bundle = key.bundle;
  spec.registration = key;
  spec.plistPath = outcome.path;
  spec.checkSignature = true;
  spec.identity = registration.identity;
  spec.sealedPlist = daemonPlistRelative(key);
  auto loaded = jobs_.load(std::move(spec));
  if (!loaded) return refused(outcome.path, LoadProblem::AlreadyLoaded, "cannot load " + outcome.path + ": " + loaded.error());
  outcome.id = *loaded;
  return outcome;
}

}  // namespace macsim::launchd
