#include "macsim/sandbox/launchd/access.h"

#include <utility>

namespace macsim::launchd {

std::optional<Op> opNamed(std::string_view name) {
  static const std::pair<const char*, Op> names[] = {
      {"ping", Op::Ping},
      {"register", Op::Register},
      {"unregister", Op::Unregister},
      {"status", Op::Status},
      {"approve", Op::Approve},
      {"disapprove", Op::Disapprove},
      {"registrations", Op::Registrations},
      {"grantFullDiskAccess", Op::GrantFullDiskAccess},
      {"revokeFullDiskAccess", Op::RevokeFullDiskAccess},
      {"removeFullDiskAccess", Op::RemoveFullDiskAccess},
      {"listFullDiskAccess", Op::ListFullDiskAccess},
      {"setPolicy", Op::SetPolicy},
      {"getPolicy", Op::GetPolicy},
      {"authorize", Op::Authorize},
      {"print", Op::Print},
      {"jobs", Op::Jobs},
      {"bootout", Op::Bootout},
      {"bootstrap", Op::Bootstrap},
      {"kickstart", Op::Kickstart},
  };
  for (const auto& [text, op] : names)
    if (name == text) return op;
  return std::nullopt;
}

Permission permission(Op op, const AccessContext& context) {
  const bool root = context.peer == 0;
  const bool console = context.peer == context.consoleUser;
  const auto grantedIf = [](bool yes) { return yes ? Permission::Granted : Permission::Denied; };
  switch (op) {
    case Op::Ping:
    case Op::Print:
    case Op::Jobs:
      return Permission::Granted;
    case Op::Register:
    case Op::Status:
    case Op::Registrations:
    case Op::Authorize:
    case Op::ListFullDiskAccess:
      return grantedIf(root || console);
    case Op::Unregister:
    case Op::Disapprove:
      return grantedIf(root || (console && context.registrationOwner == context.peer));
    case Op::Approve:
    case Op::GrantFullDiskAccess:
    case Op::RevokeFullDiskAccess:
    case Op::RemoveFullDiskAccess:
      if (root) return Permission::Granted;
      return console && context.prompted ? Permission::AskAdministrator : Permission::Denied;
    case Op::SetPolicy:
    case Op::GetPolicy:
      return grantedIf(root);
    case Op::Bootout:
    case Op::Bootstrap:
    case Op::Kickstart:
      return grantedIf(root || (context.domainUser && *context.domainUser == context.peer));
  }
  return Permission::Denied;
}

}  // namespace macsim::launchd
