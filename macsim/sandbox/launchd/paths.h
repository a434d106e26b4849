// Fixed paths of the root service, and path rules for Full Disk Access grants.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "macsim/client/client.h"

namespace macsim::launchd {

// Every fixed path of the service. The shipped service uses them as they stand; a test gives a
// root directory that prefixes each of them, so the service can run outside a sandbox.
struct Paths {
  std::string root;  // "" in the sandbox

  std::string at(std::string_view fixed) const { return root + std::string(fixed); }
  std::string stateDirectory() const { return at("/private/var/db/macsim"); }
  std::string registrationsFile() const { return stateDirectory() + "/registrations.json"; }
  std::string grantsFile() const { return stateDirectory() + "/fda-grants.json"; }
  std::string backgroundItemsFile() const { return stateDirectory() + "/background-items.json"; }
  std::string policyFile() const { return stateDirectory() + "/authorization-policy"; }
  // Root's own copies of registered daemons' bundles, one per job, made for each launch.
  static constexpr const char* verifiedCopiesName = "launchd-verified";  // in the state directory
  std::string verifiedCopiesDirectory() const { return stateDirectory() + "/" + verifiedCopiesName; }
  std::string socketDirectory() const { return at("/private/var/run/macsim"); }
  std::string socketPath() const { return at(client::fixedSocketPath); }
  std::string daemonsDirectory() const { return at("/Library/LaunchDaemons"); }
  std::string agentsDirectory() const { return at("/Library/LaunchAgents"); }
  // The accounts an administrator's approval is checked against.
  std::string passwdFile() const { return at("/private/etc/passwd"); }
  std::string groupFile() const { return at("/private/etc/group"); }
  std::string shadowFile() const { return at("/private/etc/shadow"); }
  std::string dialogProgram() const { return at("/usr/libexec/macsim/authorization-dialog"); }
  std::string runtimeDirectory(uid_t uid) const { return at("/private/var/run/user/" + std::to_string(uid)); }
  // The code signing tool and its trusted keys, as the simulated Mac has them.
  std::string codesignTool() const { return at("/usr/bin/codesign"); }
  std::string codesignAnchors() const { return at("/private/var/db/macsim/codesign-anchors"); }
  // What Full Disk Access protects (the privacy database's directory).
  std::string protectedDirectory() const { return at("/Library/Application Support/com.apple.TCC"); }
  // The release the simulated Mac reports (ProductVersion), which some answers depend on.
  std::string systemVersionFile() const { return at("/System/Library/CoreServices/SystemVersion.plist"); }
};

// `path` with "." components, repeated and trailing slashes removed; absent when it is not
// absolute or has a ".." component (a grant names a place, not a way to get there).
std::optional<std::string> normalizeAbsolute(std::string_view path);

// True when `path` is `bundle` itself or lies below it; both already normalized.
bool insideBundle(std::string_view path, std::string_view bundle);

}  // namespace macsim::launchd
