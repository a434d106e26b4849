// The Full Disk Access list of System Settings: bundles with a switch each. Only entries that
// are switched on grant access, and only to the code they were given to: an entry keeps the
// signing identity of what was at its path when it was granted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"
#include "macsim/sandbox/launchd/signature.h"

namespace macsim::launchd {

struct GrantEntry {
  std::string path;  // normalized absolute bundle path
  bool enabled = true;
  // The identifier and team of the code at `path` when it was granted: the grant holds only
  // while the code there satisfies them. Absent for code without a signature (or nothing there
  // yet), which is granted by its path alone.
  std::optional<CodeIdentity> identity;
  bool operator==(const GrantEntry&) const = default;
};

class GrantList {
 public:
  // Adds `path` switched on, or switches an existing entry on; either way keyed to `identity`,
  // the code there now.
  void grant(const std::string& path, std::optional<CodeIdentity> identity = std::nullopt);
  // Switches the entry off and keeps it; false when there is no entry for `path`.
  bool revoke(const std::string& path);
  // Takes the entry away; false when there is none.
  bool remove(const std::string& path);

  const std::vector<GrantEntry>& entries() const { return entries_; }
  // The paths of the entries that are switched on, in list order.
  std::vector<std::string> granted() const;

  // {"bundles":[granted…],"entries":[{"path":…,"enabled":…[,"identifier":…[,"team":…]]},…]}: the
  // answer's members.
  foundation::Json describe() const;

  // The state file: {"entries":[{"enabled":B,"path":P[,"identifier":I[,"team":T]]},…]}. fromJSON also reads the older
  // {"bundles":[…]} (every one switched on); absent for anything else. Paths that are not
  // normalized absolute paths, and repeated ones, are dropped.
  std::string toJSON() const;
  static std::optional<GrantList> fromJSON(std::string_view text);

 private:
  std::vector<GrantEntry> entries_;
};

}  // namespace macsim::launchd
