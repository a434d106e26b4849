#include "menubar-app/onboarding/model/access.h"

#include "menubar-app/core/model/status.h"

namespace onboarding::access {

std::vector<StepRow> stepRows(const platform::OperatingSystemVersion& version) {
  std::vector<StepRow> rows = {
      {1, "Click Open System Settings below."},
      {2, "Turn on Vesprin Server Helper. If it isn\u2019t listed, drag it from below into the list."},
  };
  if (platform::isAtLeast(version, 27, 3, 0))
    rows.push_back({3, "If macOS asks what to allow, choose Bypass System Protections. Removing users isn\u2019t "
                       "limited to folders."});
  rows.push_back({static_cast<int>(rows.size()) + 1, "Enter your password if macOS asks."});
  return rows;
}

bool reportsAccess(const std::optional<std::string>& helperStatusText) {
  if (!helperStatusText) return false;
  const auto status = core::decodeHelperStatus(*helperStatusText);
  return status && status->fullDiskAccess;
}

}  // namespace onboarding::access
