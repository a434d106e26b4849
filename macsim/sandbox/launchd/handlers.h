// The requests of the root service's protocol (PROTOCOL.md): who may send what, and what each
// does to the registrations, the Full Disk Access list, the jobs and the authorizations.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "foundation/json.h"
#include "macsim/sandbox/launchd/access.h"
#include "macsim/sandbox/launchd/accounts.h"
#include "macsim/sandbox/launchd/authorization_broker.h"
#include "macsim/sandbox/launchd/job_table.h"
#include "macsim/sandbox/launchd/loader.h"
#include "macsim/sandbox/launchd/paths.h"
#include "macsim/sandbox/launchd/server.h"
#include "macsim/sandbox/launchd/signature.h"
#include "macsim/sandbox/launchd/state.h"

namespace macsim::launchd {

struct HandlerContext {
  Paths paths;
  uid_t consoleUser = 501;
  ServiceState& state;
  JobTable& jobs;
  JobLoader& loader;
  AuthorizationBroker& broker;
  CodeSigning& signing;
  Accounts& accounts;
  Responder& responder;
  std::function<void(const std::string&)> log;
  // The bundle of the application behind the peer with this pid (see ancestry.h).
  std::function<std::optional<std::string>(pid_t)> requestingApplication;
};

class RequestHandlers : public RequestHandler {
 public:
  explicit RequestHandlers(HandlerContext context) : context_(std::move(context)) {}

  std::optional<foundation::Json> handle(const foundation::Json& request, const Peer& peer, int connection) override;
  void closed(int connection) override;

  // The service's start: the job of every enabled daemon registration.
  void loadEnabledRegistrations();

  // Whether `program` (links resolved) lies inside a bundle whose Full Disk Access entry is on.
  bool grantedProgram(const std::string& program) const;
  // Whether `bundle` itself has an entry that is on.
  bool grantedBundle(const std::string& bundle) const;

  // Whether the plist at `path` is switched off in "Allow in the Background".
  bool switchedOff(const std::string& path) const;

 private:
  // Whether the code at `resolved` (the entry's path, links resolved) is still the code the
  // entry was granted to.
  bool sameCode(const GrantEntry& entry, const std::string& resolved) const;
  std::optional<foundation::Json> registration(Op op, const foundation::Json& request, const Peer& peer,
                                               int connection);
  foundation::Json registrations(const Peer& peer);
  // approve and disapprove of a plist of /Library/LaunchDaemons ("kind": "launchDaemon").
  std::optional<foundation::Json> backgroundItem(Op op, const foundation::Json& request, const Peer& peer,
                                                 int connection);
  // The items of "Allow in the Background" that are plists of /Library/LaunchDaemons; entries
  // switched off whose plist has gone are forgotten.
  foundation::Json launchDaemonItems();
  std::optional<foundation::Json> fullDiskAccess(Op op, const foundation::Json& request, const Peer& peer,
                                                 int connection);
  foundation::Json policy(Op op, const foundation::Json& request);
  std::optional<foundation::Json> authorize(const foundation::Json& request, const Peer& peer, int connection);
  foundation::Json domainRequest(Op op, const foundation::Json& request, const Peer& peer);
  // Asks an administrator (the request's "prompt" and "display") and runs `then` on approval.
  std::optional<foundation::Json> askAdministrator(const std::string& what, const foundation::Json& request,
                                                   const Peer& peer, int connection, OnApproved then);

  HandlerContext context_;
};

}  // namespace macsim::launchd
