// What the service keeps across its restarts: the registrations, the Full Disk Access list, the
// background items switched off and the authorization policy, in /private/var/db/macsim.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/result.h"
#include "macsim/sandbox/launchd/grants.h"
#include "macsim/sandbox/launchd/paths.h"
#include "macsim/sandbox/launchd/registrations.h"

namespace macsim::launchd {

class ServiceState {
 public:
  ServiceState(Paths paths, std::function<void(const std::string&)> log)
      : paths_(std::move(paths)), log_(std::move(log)) {}

  // Reads both files. A registrations file that cannot be read is moved aside (and none are
  // in force); an unreadable grants file grants nothing.
  void load();
  foundation::Status saveRegistrations() const;
  foundation::Status saveGrants() const;
  foundation::Status saveSwitchedOff() const;

  // The policy file's word: none at all means "dialog", an unreadable file or another word
  // "cancel".
  std::string policy() const;
  foundation::Status setPolicy(const std::string& word) const;

  RegistrationStore registrations;
  GrantList grants;
  // The plists of /Library/LaunchDaemons switched off in "Allow in the Background" (every other
  // one is allowed, as an item is when it appears); {"switchedOff":[PATH,…]} on disk.
  std::vector<std::string> switchedOff;

 private:
  Paths paths_;
  std::function<void(const std::string&)> log_;
};

}  // namespace macsim::launchd
