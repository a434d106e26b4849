// The sandbox's accounts as the service reads them: /private/etc/passwd, group and shadow
// under its root, read at each use (they change while it runs).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "macsim/accounts/user_database.h"
#include "macsim/sandbox/launchd/approval.h"
#include "macsim/sandbox/launchd/paths.h"
#include "macsim/sandbox/launchd/user_files.h"

namespace macsim::launchd {

class Accounts {
 public:
  explicit Accounts(Paths paths) : paths_(std::move(paths)) {}
  // Root's files only (owned by root, writable by nobody else); empty when unreadable.
  AccountFiles files() const;
  std::optional<PasswdEntry> user(uid_t uid) const;
  Credentials credentials(uid_t uid) const;

 private:
  Paths paths_;
};

}  // namespace macsim::launchd
