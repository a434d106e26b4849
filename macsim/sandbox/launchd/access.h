// Who may send which request. Root stands for the administrator; the console user is who sits
// at System Settings: it acts on its own registrations and its own GUI domain, and changes the
// settings that need an administrator once one has approved; everyone may look.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace macsim::launchd {

enum class Op {
  Ping,
  Register,
  Unregister,
  Status,
  Approve,
  Disapprove,
  Registrations,
  GrantFullDiskAccess,
  RevokeFullDiskAccess,
  RemoveFullDiskAccess,
  ListFullDiskAccess,
  SetPolicy,
  GetPolicy,
  Authorize,
  Print,
  Jobs,
  Bootout,
  Bootstrap,
  Kickstart,
};

// The op named `name` in a request ("ping", "register", …).
std::optional<Op> opNamed(std::string_view name);

struct AccessContext {
  uid_t peer = 0;
  uid_t consoleUser = 501;
  // Registration requests: who registered the existing registration, if there is one.
  std::optional<uid_t> registrationOwner;
  // Domain requests: the user of a gui/UID domain; absent for the system domain.
  std::optional<uid_t> domainUser;
  // The request carries a "prompt" for an administrator's approval.
  bool prompted = false;
};

enum class Permission {
  Granted,
  AskAdministrator,  // allowed once an administrator approves, as for authorize
  Denied,
};

Permission permission(Op op, const AccessContext& context);

}  // namespace macsim::launchd
