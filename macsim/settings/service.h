// What System Settings asks of the root service (the simulated Mac's launchd): the background
// items and the Full Disk Access list, and changing them with an administrator's approval.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/result.h"

namespace macsim::settings {

struct Registration {
  std::string kind;                  // "daemon", "loginItem", or "launchDaemon" (a plist of /Library/LaunchDaemons)
  std::string bundle;                // a launch daemon's: the application its program lies in, or ""
  std::optional<std::string> plist;  // daemons: the plist's name; launch daemons: its path
  std::string state;                 // "enabled", "requiresApproval", …
  std::string label;                 // launch daemons: the job's label
  bool operator==(const Registration&) const = default;
};

struct AccessEntry {
  std::string path;
  bool enabled = true;
  bool operator==(const AccessEntry&) const = default;
};

// How a change went: done, cancelled by the person at the dialog, or refused (with the message).
struct Outcome {
  enum class Kind { Done, Canceled, Failed } kind = Kind::Done;
  std::string message;
  static Outcome done() { return {}; }
  static Outcome canceled() { return {Kind::Canceled, ""}; }
  static Outcome failed(std::string message) { return {Kind::Failed, std::move(message)}; }
};

class SettingsService {
 public:
  virtual ~SettingsService() = default;
  // The registrations the user may see (its own). Fails when the service cannot be asked.
  virtual foundation::Result<std::vector<Registration>> registrations() = 0;
  // "Allow in the Background" on: asks an administrator with `prompt` on `display`, then approves.
  virtual Outcome approve(const Registration& registration, const std::string& prompt, const std::string& display) = 0;
  // "Allow in the Background" off: the registration requires approval again, a launch daemon
  // is switched off (no password).
  virtual Outcome disapprove(const Registration& registration) = 0;
  // The Full Disk Access list, enabled and disabled entries.
  virtual foundation::Result<std::vector<AccessEntry>> fullDiskAccess() = 0;
  // Adds or switches on an entry; switches one off; removes one. Each asks an administrator.
  virtual Outcome grant(const std::string& path, const std::string& prompt, const std::string& display) = 0;
  virtual Outcome revoke(const std::string& path, const std::string& prompt, const std::string& display) = 0;
  virtual Outcome remove(const std::string& path, const std::string& prompt, const std::string& display) = 0;
};

// The answers decoded (pure): registrations with a kind, a bundle and a state; the entries of a
// listFullDiskAccess answer ("entries", else every path of "bundles" as enabled).
foundation::Result<std::vector<Registration>> decodeRegistrations(const foundation::Json& answer);
foundation::Result<std::vector<AccessEntry>> decodeAccessEntries(const foundation::Json& answer);
// ok → done; "canceled" → cancelled; any other refusal → failed with its "error".
Outcome outcomeOf(const foundation::Result<foundation::Json>& answer);

// The real one: requests over macsim_client to the socket it names.
class RootServiceSettings : public SettingsService {
 public:
  foundation::Result<std::vector<Registration>> registrations() override;
  Outcome approve(const Registration& registration, const std::string& prompt, const std::string& display) override;
  Outcome disapprove(const Registration& registration) override;
  foundation::Result<std::vector<AccessEntry>> fullDiskAccess() override;
  Outcome grant(const std::string& path, const std::string& prompt, const std::string& display) override;
  Outcome revoke(const std::string& path, const std::string& prompt, const std::string& display) override;
  Outcome remove(const std::string& path, const std::string& prompt, const std::string& display) override;
};

}  // namespace macsim::settings
