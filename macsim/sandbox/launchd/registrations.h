// The service-management registrations: daemons from a bundle's LaunchDaemons plist, which
// need an administrator's approval, and login items, which do not.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "macsim/sandbox/launchd/signature.h"

namespace macsim::launchd {

enum class Kind { Daemon, LoginItem };
enum class State { NotRegistered, Enabled, RequiresApproval, NotFound };

// "notRegistered", "enabled", "requiresApproval", "notFound".
const char* stateName(State state);
// "daemon", "loginItem".
const char* kindName(Kind kind);
std::optional<Kind> kindNamed(std::string_view name);

struct RegistrationKey {
  Kind kind = Kind::Daemon;
  std::string bundle;  // normalized absolute path
  std::string plist;   // daemons: the plist's file name in Contents/Library/LaunchDaemons
  uid_t user = 0;      // login items: whose login item it is
};

struct Registration {
  RegistrationKey key;
  uid_t owner = 0;  // who registered it
  bool approved = false;
  // Daemons: the signing identity of the program when it was registered (its team empty when
  // it was signed without one); absent when it was unsigned then, and such a daemon never runs.
  std::optional<CodeIdentity> identity;
};

// Whether registering a daemon that then needs approval is answered with "Operation not
// permitted" (the registration recorded all the same): so on macOS 13, given its ProductVersion
// ("13.4.1"). Later releases answer success; absent or unreadable versions count as later.
bool registerReportsPendingApproval(std::string_view productVersion);

// A plist name as the service-management facility takes it: one file name, no path.
bool validPlistName(std::string_view name);

class RegistrationStore {
 public:
  const Registration* find(const RegistrationKey& key) const;

  // The state reported for `key`: a registration's own state, else not registered when the
  // bundle has the item (`itemPresent`: the daemon's plist is there), else not found.
  State state(const RegistrationKey& key, bool itemPresent) const;

  // Registers `key` for `owner` (a daemon with its program's `identity`) unless it is already
  // registered; the state afterwards. A new daemon requires approval, a new login item is
  // enabled at once.
  State add(const RegistrationKey& key, uid_t owner, std::optional<CodeIdentity> identity = std::nullopt);

  // False when `key` was not registered.
  bool remove(const RegistrationKey& key);

  // Sets a daemon's approval; false when it is not registered or is no daemon.
  bool setApproved(const RegistrationKey& key, bool approved);

  const std::vector<Registration>& all() const { return registrations_; }

  // The persisted form, one compact JSON object, and back. fromJSON is absent for text that is
  // not that form.
  std::string toJSON() const;
  static std::optional<RegistrationStore> fromJSON(std::string_view text);

 private:
  std::vector<Registration> registrations_;
};

State stateOf(const Registration& registration);

}  // namespace macsim::launchd
