#include "macsim/sandbox/launchd/handlers.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/text.h"
#include "macsim/bundle/plist.h"
#include "macsim/sandbox/launchd/approval.h"
#include "macsim/sandbox/launchd/job_definition.h"
#include "macsim/sandbox/launchd/registrations.h"
#include "macsim/sandbox/launchd/user_files.h"

namespace macsim::launchd {

namespace {

using foundation::Json;

Json failure(const char* code, const std::string& text) { return Json{{"ok", false}, {"code", code}, {"error", text}}; }
Json notPermitted() { return failure("not_permitted", "Operation not permitted"); }
Json stateAnswer(State state) { return Json{{"ok", true}, {"state", stateName(state)}}; }
Json withState(Json refusal, State state) {
  refusal["state"] = stateName(state);
  return refusal;
}

// `path` with links resolved when it exists, else as written (normalized).
std::string canonicalPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved)) return resolved;
  return normalizeAbsolute(path).value_or(path);
}

// The answer to registering a daemon that needs approval on the release the Mac reports.
Json pendingApprovalAnswer(const Paths& paths) {
  const auto version = bundle::readPlist(paths.systemVersionFile());
  const auto product = version ? bundle::stringValue(*version, "ProductVersion") : std::nullopt;
  if (product && registerReportsPendingApproval(*product)) return withState(notPermitted(), State::RequiresApproval);
  return stateAnswer(State::RequiresApproval);
}

std::string describeKey(const RegistrationKey& key) {
  return std::string(kindName(key.kind)) + " " + key.bundle + (key.kind == Kind::Daemon ? " " + key.plist : "");
}

std::string quotedPrompt(const std::string& prompt) {
  return "\"" + std::string(foundation::lastCharacters(foundation::repairUTF8(prompt), 200)) + "\"";
}

std::string notFoundText(const Domain& domain, const std::string& label) {
  return "Could not find service \"" + label + "\" in domain for " +
         (domain.user ? "user gui: " + std::to_string(*domain.user) : std::string("system"));
}

const char* problemCode(LoadProblem problem) {
  switch (problem) {
    case LoadProblem::NoSuchFile: return "no_such_file";
    case LoadProblem::AlreadyLoaded: return "already_loaded";
    case LoadProblem::TooManyJobs: return "too_many_jobs";
    case LoadProblem::BadFile:
    case LoadProblem::Invalid:
    case LoadProblem::None: break;
  }
  return "io_error";
}

// The application bundle a program lies in: its outermost ".app" directory, else "".
std::string enclosingApplication(const std::string& program) {
  const auto at = program.find(".app/");
  return at == std::string::npos ? std::string() : program.substr(0, at + 4);
}

}  // namespace

bool RequestHandlers::grantedProgram(const std::string& program) const {
  // Judged on resolved paths, so a link into a granted bundle does not carry the grant to a
  // program elsewhere, and a grant given through a link still holds for what it names. Code
  // inside a bundle is judged by its bundle: the grant's code must still be there.
  const std::string resolved = canonicalPath(program);
  return std::any_of(context_.state.grants.entries().begin(), context_.state.grants.entries().end(),
                     [&](const GrantEntry& entry) {
                       const std::string grant = canonicalPath(entry.path);
                       return entry.enabled && insideBundle(resolved, grant) && sameCode(entry, grant);
                     });
}

bool RequestHandlers::grantedBundle(const std::string& bundle) const {
  const std::string resolved = canonicalPath(bundle);
  return std::any_of(context_.state.grants.entries().begin(), context_.state.grants.entries().end(),
                     [&](const GrantEntry& entry) {
                       const std::string grant = canonicalPath(entry.path);
                       return entry.enabled && grant == resolved && sameCode(entry, grant);
                     });
}

bool RequestHandlers::sameCode(const GrantEntry& entry, const std::string& resolved) const {
  if (!entry.identity) return true;
  const auto verified = context_.signing.verify(resolved, *entry.identity);
  if (!verified) context_.log("Full Disk Access of " + entry.path + " does not hold: " + verified.error());
  return verified.ok();
}

bool RequestHandlers::switchedOff(const std::string& path) const {
  const auto normalized = normalizeAbsolute(path);
  const auto& off = context_.state.switchedOff;
  return normalized && std::find(off.begin(), off.end(), *normalized) != off.end();
}

Json RequestHandlers::launchDaemonItems() {
  Json items = Json::array();
  auto files = context_.loader.daemonFiles();
  auto& off = context_.state.switchedOff;
  const auto before = off.size();
  std::erase_if(off, [&](const std::string& path) {
    return std::none_of(files.begin(), files.end(), [&](const DaemonFile& f) { return f.path == path; });
  });
  if (off.size() != before)
    if (auto saved = context_.state.saveSwitchedOff(); !saved) context_.log(saved.error());
  for (const auto& file : files) {
    const std::string id = jobId("system", file.label);
    const Job* job = context_.jobs.find(id);
    const bool ours = job && job->spec.plistPath == file.path && !job->removeWhenStopped;
    items.push_back({{"kind", "launchDaemon"},
                     {"plist", file.path},
                     {"label", file.label},
                     {"bundle", enclosingApplication(canonicalPath(file.program))},
                     {"owner", 0},
                     {"state", stateName(switchedOff(file.path) ? State::RequiresApproval : State::Enabled)},
                     {"job", ours ? Json(id) : Json(nullptr)}});
  }
  return items;
}

std::optional<Json> RequestHandlers::backgroundItem(Op op, const Json& request, const Peer& peer, int connection) {
  if (op != Op::Approve && op != Op::Disapprove)
    return failure("bad_request", "a launch daemon's plist is switched with approve and disapprove only");
  const auto text = foundation::stringMember(request, "plist");
  const auto path = text ? normalizeAbsolute(*text) : std::nullopt;
  if (!path) return failure("bad_request", "\"plist\" must be an absolute path without \"..\"");
  const bool prompted = foundation::stringMember(request, "prompt").has_value();
  // As for a daemon registration: on needs an administrator, off the person at the Mac.
  Permission allowed = Permission::Denied;
  if (peer.uid == 0) allowed = Permission::Granted;
  else if (peer.uid == context_.consoleUser)
    allowed = op == Op::Disapprove ? Permission::Granted : prompted ? Permission::AskAdministrator : Permission::Denied;
  if (allowed == Permission::Denied) return notPermitted();
  const auto files = context_.loader.daemonFiles();
  if (std::none_of(files.begin(), files.end(), [&](const DaemonFile& f) { return f.path == *path; }))
    return withState(failure("not_registered", "The service is not registered."), State::NotFound);

  auto change = [this, op, target = *path]() -> std::optional<Json> {
    auto& off = context_.state.switchedOff;
    const bool on = op == Op::Approve;
    std::erase(off, target);
    if (!on) off.push_back(target);
    if (auto saved = context_.state.saveSwitchedOff(); !saved) {
      context_.log(saved.error());
      return failure("internal", "The background items could not be saved.");
    }
    context_.log(target + (on ? ": allowed in the background" : ": switched off in the background"));
    std::optional<std::string> loaded;
    for (const auto& file : context_.loader.daemonFiles()) {
      if (file.path != target) continue;
      const std::string id = jobId("system", file.label);
      const Job* job = context_.jobs.find(id);
      if (job && job->spec.plistPath == target && !job->removeWhenStopped) loaded = id;
    }
    if (!on && loaded) {
      context_.jobs.unload(*loaded);
    } else if (on && !loaded) {
      const auto outcome = context_.loader.loadDaemonFile(target);
      if (outcome.problem == LoadProblem::None) context_.log(outcome.id + " loaded from " + outcome.path);
      else context_.log(outcome.text);
    }
    return stateAnswer(on ? State::Enabled : State::RequiresApproval);
  };
  if (allowed == Permission::AskAdministrator)
    return askAdministrator("allowing " + *path + " in the background", request, peer, connection, change);
  return change();
}

void RequestHandlers::loadEnabledRegistrations() {
  for (const auto& registration : context_.state.registrations.all()) {
    if (registration.key.kind != Kind::Daemon || stateOf(registration) != State::Enabled) continue;
    const auto outcome = context_.loader.loadRegistration(registration);
    if (outcome.problem == LoadProblem::None) context_.log(outcome.id + " loaded from " + outcome.path);
    else context_.log(outcome.text);
  }
}

void RequestHandlers::closed(int connection) { context_.broker.connectionClosed(connection); }

std::optional<Json> RequestHandlers::handle(const Json& request, const Peer& peer, int connection) {
  const auto opText = foundation::stringMember(request, "op");
  if (!opText) return failure("bad_request", "the request has no \"op\"");
  const auto op = opNamed(*opText);
  if (!op) return failure("bad_request", "unknown op");
  AccessContext access{peer.uid, context_.consoleUser, std::nullopt, std::nullopt, false};
  switch (*op) {
    case Op::Ping:
      return Json{{"ok", true}, {"pid", ::getpid()}, {"uid", peer.uid}};
    case Op::Register:
    case Op::Unregister:
    case Op::Status:
    case Op::Approve:
    case Op::Disapprove:
      if (foundation::stringMember(request, "kind") == "launchDaemon") {
        if (permission(Op::Register, access) != Permission::Granted) return notPermitted();
        return backgroundItem(*op, request, peer, connection);
      }
      return registration(*op, request, peer, connection);
    case Op::Registrations:
      if (permission(*op, access) != Permission::Granted) return notPermitted();
      return registrations(peer);
    case Op::GrantFullDiskAccess:
    case Op::RevokeFullDiskAccess:
    case Op::RemoveFullDiskAccess:
    case Op::ListFullDiskAccess:
      return fullDiskAccess(*op, request, peer, connection);
    case Op::SetPolicy:
    case Op::GetPolicy:
      if (permission(*op, access) != Permission::Granted) return notPermitted();
      return policy(*op, request);
    case Op::Authorize:
      if (permission(*op, access) != Permission::Granted) return notPermitted();
      return authorize(request, peer, connection);
    case Op::Jobs:
      return Json{{"ok", true}, {"jobs", context_.jobs.list()}};
    case Op::Print:
    case Op::Bootout:
    case Op::Bootstrap:
    case Op::Kickstart:
      return domainRequest(*op, request, peer);
  }
  return failure("bad_request", "unknown op");
}

std::optional<Json> RequestHandlers::askAdministrator(const std::string& what, const Json& request, const Peer& peer,
                                                      int connection, OnApproved then) {
  const auto prompt = foundation::stringMember(request, "prompt");
  if (!prompt || prompt->find('\0') != std::string::npos)
    return failure("bad_request", "\"prompt\" must be a string without NUL characters");
  const auto display = foundation::stringMember(request, "display");
  if (display && !validDisplay(*display)) return failure("bad_request", "\"display\" must be an X display name");
  ApprovalRequest approval;
  approval.prompt = *prompt;
  approval.display = display;
  approval.connection = connection;
  approval.who = what + " for uid " + std::to_string(peer.uid) + " (" + quotedPrompt(*prompt) + ")";
  return context_.broker.ask(approval, std::move(then));
}

std::optional<Json> RequestHandlers::registration(Op op, const Json& request, const Peer& peer, int connection) {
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
    key.user = peer.uid;
    if (const auto user = request.find("uid"); user != request.end()) {
      if (!user->is_number_unsigned() || user->get<std::uint64_t>() > 0xFFFFFFFEu)
        return failure("bad_request", "\"uid\" must be a user id");
      key.user = static_cast<uid_t>(user->get<std::uint64_t>());
      if (key.user != peer.uid && peer.uid != 0) return notPermitted();
    }
  }
  if ((op == Op::Approve || op == Op::Disapprove) && *kind != Kind::Daemon)
    return failure("bad_request", "only daemon registrations need approval");

  auto& store = context_.state.registrations;
  const Registration* existing = store.find(key);
  AccessContext access{peer.uid, context_.consoleUser,
                       existing ? std::optional<uid_t>(existing->owner) : std::nullopt, std::nullopt,
                       foundation::stringMember(request, "prompt").has_value()};
  if (op == Op::Unregister && existing && *kind == Kind::LoginItem && key.user == peer.uid)
    access.registrationOwner = peer.uid;  // one's own login item, whoever registered it
  // Nothing to take back: said as it is to those who may register at all.
  const bool mayRegister = permission(Op::Register, access) == Permission::Granted;
  const bool absent = !existing && (op == Op::Unregister || op == Op::Disapprove);
  const Permission allowed = absent && mayRegister ? Permission::Granted : permission(op, access);
  if (allowed == Permission::Denied) return notPermitted();

  // Whether the bundle has the item, as the requester sees it: nothing is told about places
  // the requester cannot look into.
  const Credentials credentials = context_.accounts.credentials(peer.uid);
  const Credentials* as = peer.uid == 0 ? nullptr : &credentials;
  auto itemPresent = [&] {
    if (*kind == Kind::Daemon) {
      const auto found = statBeneath(key.bundle, daemonPlistRelative(key), as);
      return found.status && S_ISREG(found.status->st_mode);
    }
    const auto found = statBeneath(key.bundle, "", as);
    return found.status && S_ISDIR(found.status->st_mode);
  };
  auto notRegistered = [&] {
    return withState(failure("not_registered", "The service is not registered."), store.state(key, itemPresent()));
  };
  auto save = [&]() -> std::optional<Json> {
    if (auto saved = context_.state.saveRegistrations(); !saved) {
      context_.log(saved.error());
      return failure("internal", "The registrations could not be saved.");
    }
    return std::nullopt;
  };

  switch (op) {
    case Op::Status:
      return stateAnswer(store.state(key, itemPresent()));

    case Op::Register: {
      if (existing) {
        const State state = stateOf(*existing);
        return state == State::RequiresApproval ? pendingApprovalAnswer(context_.paths) : stateAnswer(state);
      }
      std::optional<CodeIdentity> identity;
      if (*kind == Kind::Daemon) {
        const auto read = readBeneath(key.bundle, daemonPlistRelative(key), maxPlistSize, as);
        if (!read.file)
          return withState(failure("not_found", "The launchd property list \"" + key.plist + "\" was not found in " +
                                                    key.bundle + "/Contents/Library/LaunchDaemons."),
                           State::NotFound);
        const auto decoded = decodeJobPlist(read.file->content);
        if (!decoded)
          return withState(failure("invalid_plist", "The launchd property list \"" + key.plist + "\" is invalid: " +
                                                        decoded.error() + "."),
                           State::NotRegistered);
        // The identity the program is held to at every launch.
        if (const auto line = programLine(*decoded, key.bundle)) {
          auto identified = context_.signing.identify(line->path);
          if (identified) identity = *identified;
          else context_.log(describeKey(key) + ": " + line->path + " is not signed (" + identified.error() +
                            "); it will not be run");
        }
      } else if (!itemPresent()) {
        return withState(failure("not_found", "The application " + key.bundle + " was not found."), State::NotFound);
      }
      const State state = store.add(key, peer.uid, identity);
      if (auto refusal = save()) return refusal;
      context_.log(describeKey(key) + " registered by uid " + std::to_string(peer.uid) + ": " + stateName(state) +
                   (identity ? " (" + identity->identifier +
                                   (identity->team.empty() ? ", no team" : ", team " + identity->team) + ")"
                             : ""));
      return state == State::RequiresApproval ? pendingApprovalAnswer(context_.paths) : stateAnswer(state);
    }

    case Op::Unregister: {
      if (!store.remove(key)) return notRegistered();
      if (auto refusal = save()) return refusal;
      context_.log(describeKey(key) + " unregistered by uid " + std::to_string(peer.uid));
      const auto id = context_.jobs.idForRegistration(key, true);
      if (!id) return stateAnswer(State::NotRegistered);
      if (!foundation::boolMember(request, "wait").value_or(false)) {
        context_.jobs.unload(*id);
        return stateAnswer(State::NotRegistered);
      }
      Responder& responder = context_.responder;
      context_.jobs.unload(*id, [&responder, connection] { responder.answer(connection, stateAnswer(State::NotRegistered)); });
      return std::nullopt;
    }

    case Op::Approve: {
      if (!existing) return notRegistered();
      auto approve = [this, key]() -> std::optional<Json> {
        auto& registrations = context_.state.registrations;
        if (!registrations.setApproved(key, true)) {
          return withState(failure("not_registered", "The service is not registered."), State::NotRegistered);
        }
        if (auto saved = context_.state.saveRegistrations(); !saved) {
          context_.log(saved.error());
          return failure("internal", "The registrations could not be saved.");
        }
        context_.log(describeKey(key) + ": enabled");
        if (!context_.jobs.idForRegistration(key, true)) {
          const auto outcome = context_.loader.loadRegistration(*registrations.find(key));
          if (outcome.problem == LoadProblem::None) context_.log(outcome.id + " loaded from " + outcome.path);
          else context_.log(outcome.text);
        }
        return stateAnswer(State::Enabled);
      };
      if (allowed == Permission::AskAdministrator)
        return askAdministrator("approval of " + describeKey(key), request, peer, connection, approve);
      return approve();
    }

    case Op::Disapprove: {
      if (!store.setApproved(key, false)) return notRegistered();
      if (auto refusal = save()) return refusal;
      context_.log(describeKey(key) + ": requires approval (uid " + std::to_string(peer.uid) + ")");
      if (const auto id = context_.jobs.idForRegistration(key, false)) context_.jobs.unload(*id);
      return stateAnswer(State::RequiresApproval);
    }

    default:
      return failure("bad_request", "unknown op");
  }
}

Json RequestHandlers::registrations(const Peer& peer) {
  Json list = Json::array();
  for (const auto& registration : context_.state.registrations.all()) {
    const auto& key = registration.key;
    const bool own = registration.owner == peer.uid || (key.kind == Kind::LoginItem && key.user == peer.uid);
    if (peer.uid != 0 && !own) continue;
    Json entry{{"kind", kindName(key.kind)},
               {"bundle", key.bundle},
               {"owner", registration.owner},
               {"state", stateName(stateOf(registration))}};
    if (key.kind == Kind::Daemon) {
      entry["plist"] = key.plist;
      const auto id = context_.jobs.idForRegistration(key, false);
      entry["job"] = id ? Json(*id) : Json(nullptr);
    } else {
      entry["uid"] = key.user;
    }
    list.push_back(std::move(entry));
  }
  // The system's own launch daemons are everyone's at the Mac.
  for (auto& item : launchDaemonItems()) list.push_back(std::move(item));
  return Json{{"ok", true}, {"registrations", std::move(list)}};
}

std::optional<Json> RequestHandlers::fullDiskAccess(Op op, const Json& request, const Peer& peer, int connection) {
  AccessContext access{peer.uid, context_.consoleUser, std::nullopt, std::nullopt,
                       foundation::stringMember(request, "prompt").has_value()};
  const Permission allowed = permission(op, access);
  if (allowed == Permission::Denied) return notPermitted();
  auto listed = [this] {
    Json answer = context_.state.grants.describe();
    answer["ok"] = true;
    return answer;
  };
  if (op == Op::ListFullDiskAccess) return listed();

  const auto text = foundation::stringMember(request, "path");
  const auto path = text ? normalizeAbsolute(*text) : std::nullopt;
  if (!path || *path == "/") return failure("bad_request", "\"path\" must be an absolute bundle path without \"..\"");
  const auto& entries = context_.state.grants.entries();
  const bool hasEntry = std::any_of(entries.begin(), entries.end(), [&](const GrantEntry& e) { return e.path == *path; });
  if (op != Op::GrantFullDiskAccess && !hasEntry)
    return failure("not_granted", *path + " has no Full Disk Access entry.");

  auto change = [this, op, target = *path, listed]() -> std::optional<Json> {
    auto& grants = context_.state.grants;
    const char* done = "granted to";
    if (op == Op::GrantFullDiskAccess) {
      // Keyed to the code there now: its signing identity, or its path when it has none.
      std::optional<CodeIdentity> identity;
      if (auto identified = context_.signing.identify(canonicalPath(target))) identity = *identified;
      grants.grant(target, identity);
    } else if (op == Op::RevokeFullDiskAccess) {
      if (!grants.revoke(target)) return failure("not_granted", target + " has no Full Disk Access entry.");
      done = "switched off for";
    } else {
      if (!grants.remove(target)) return failure("not_granted", target + " has no Full Disk Access entry.");
      done = "removed for";
    }
    if (auto saved = context_.state.saveGrants(); !saved) {
      context_.log(saved.error());
      return failure("internal", "The Full Disk Access list could not be saved.");
    }
    context_.log(std::string("Full Disk Access ") + done + " " + target);
    return listed();
  };
  if (allowed == Permission::AskAdministrator) {
    const char* what = op == Op::GrantFullDiskAccess    ? "Full Disk Access for "
                       : op == Op::RevokeFullDiskAccess ? "switching off Full Disk Access of "
                                                        : "removing Full Disk Access of ";
    return askAdministrator(what + *path, request, peer, connection, change);
  }
  return change();
}

Json RequestHandlers::policy(Op op, const Json& request) {
  if (op == Op::SetPolicy) {
    const auto word = foundation::stringMember(request, "policy");
    if (!word || !validPolicy(*word))
      return failure("bad_request", "\"policy\" must be \"allow\", \"cancel\", \"wrong-password\" or \"dialog\"");
    if (auto written = context_.state.setPolicy(*word); !written) return failure("internal", written.error());
    context_.log("authorization policy: " + *word);
  }
  return Json{{"ok", true}, {"policy", context_.state.policy()}};
}

std::optional<Json> RequestHandlers::authorize(const Json& request, const Peer& peer, int connection) {
  const auto prompt = foundation::stringMember(request, "prompt");
  const auto command = foundation::stringMember(request, "command");
  if (!prompt || !command) return failure("bad_request", "\"prompt\" and \"command\" must be strings");
  if (command->find('\0') != std::string::npos) return failure("bad_request", "\"command\" holds a NUL character");
  if (prompt->find('\0') != std::string::npos) return failure("bad_request", "\"prompt\" holds a NUL character");
  const auto display = foundation::stringMember(request, "display");
  if (display && !validDisplay(*display)) return failure("bad_request", "\"display\" must be an X display name");
  // The application that asked: only its own grant lets the command past Full Disk Access.
  auto application = context_.requestingApplication(peer.pid);
  // The peer must still be the process that connected, or its number may name another by now.
  if (peer.pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, peer.pidfd, 0, nullptr, 0) != 0) application.reset();
  const bool fda = application && grantedBundle(*application);
  // The command is not logged: it may carry what the user typed.
  const std::string who = "authorization for uid " + std::to_string(peer.uid) +
                          (application ? " of " + *application : std::string()) + " (" +
                          quotedPrompt(*prompt) + ")";
  auto run = [this, command = *command, fda, connection, who]() {
    return context_.broker.run(command, fda, connection, who);
  };
  ApprovalRequest approval;
  approval.prompt = *prompt;
  approval.display = display;
  approval.connection = connection;
  approval.who = who;
  return context_.broker.ask(approval, run);
}

Json RequestHandlers::domainRequest(Op op, const Json& request, const Peer& peer) {
  const auto domainText = foundation::stringMember(request, "domain");
  const auto domain = domainText ? parseDomain(*domainText) : std::nullopt;
  if (!domain) return failure("bad_request", "\"domain\" must be \"system\" or \"gui/UID\"");
  AccessContext access{peer.uid, context_.consoleUser, std::nullopt, domain->user, false};
  if (permission(op, access) != Permission::Granted) return notPermitted();
  auto& jobs = context_.jobs;

  if (op == Op::Bootstrap) {
    const auto path = foundation::stringMember(request, "path");
    if (!path || path->empty() || (*path)[0] != '/' || path->find('\0') != std::string::npos)
      return failure("bad_request", "\"path\" must be an absolute path");
    const auto outcomes = context_.loader.bootstrap(*domain, *path, peer.uid);
    Json loaded = Json::array();
    Json failures = Json::array();
    for (const auto& outcome : outcomes) {
      if (outcome.problem == LoadProblem::None) {
        context_.log(outcome.id + " bootstrapped from " + outcome.path + " by uid " + std::to_string(peer.uid));
        loaded.push_back(jobs.describe(outcome.id));
      } else {
        context_.log("bootstrap by uid " + std::to_string(peer.uid) + " refused: " + outcome.text);
        failures.push_back({{"path", outcome.path}, {"code", problemCode(outcome.problem)}, {"error", outcome.text}});
      }
    }
    Json answer;
    if (failures.empty()) {
      answer = Json{{"ok", true}};
    } else {
      answer = failure(failures[0]["code"].get<std::string>().c_str(), failures[0]["error"].get<std::string>());
      if (outcomes.size() > 1 || loaded.size() > 0) answer["failures"] = failures;
    }
    if (outcomes.size() == 1 && loaded.size() == 1) answer["job"] = loaded[0];
    else answer["jobs"] = loaded;
    return answer;
  }

  if (op == Op::Bootout && request.contains("path")) {
    const auto path = foundation::stringMember(request, "path");
    if (!path || path->empty() || (*path)[0] != '/') return failure("bad_request", "\"path\" must be an absolute path");
    const auto named = context_.loader.labelOf(*path, peer.uid);
    if (named.problem != LoadProblem::None) return failure(problemCode(named.problem), named.text);
    const std::string id = jobId(domain->name, named.id);
    const Job* job = jobs.find(id);
    if (!job || job->removeWhenStopped) return failure("io_error", id + " is not loaded");
    context_.log(id + " booted out by uid " + std::to_string(peer.uid));
    jobs.unload(id);
    return Json{{"ok", true}};
  }

  const auto label = foundation::stringMember(request, "label");
  if (!label || label->empty() || label->find('/') != std::string::npos)
    return failure("bad_request", "\"label\" must be a job label");
  const std::string id = jobId(domain->name, *label);
  const Job* job = jobs.find(id);
  switch (op) {
    case Op::Print:
      if (!job) return failure("no_such_service", notFoundText(*domain, *label));
      return Json{{"ok", true}, {"job", jobs.describe(id)}};
    case Op::Kickstart: {
      if (!job) return failure("no_such_service", notFoundText(*domain, *label));
      jobs.kickstart(id, foundation::boolMember(request, "kill").value_or(false));
      context_.log(id + " kickstarted by uid " + std::to_string(peer.uid));
      return Json{{"ok", true}, {"job", jobs.describe(id)}};
    }
    case Op::Bootout:
      if (!job || job->removeWhenStopped) return failure("no_such_process", "No such process");
      context_.log(id + " booted out by uid " + std::to_string(peer.uid));
      jobs.unload(id);
      return Json{{"ok", true}};
    default:
      return failure("bad_request", "unknown op");
  }
}

}  // namespace macsim::launchd
