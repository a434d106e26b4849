#include "macsim/sandbox/launchd/accounts.h"

#include "foundation/file_io.h"

namespace macsim::launchd {

namespace {

std::string readAccountsFile(const std::string& path) {
  return foundation::readTrustedFile(path, {1u << 20, 0, true}).value_or("");
}

}  // namespace

AccountFiles Accounts::files() const {
  return {readAccountsFile(paths_.passwdFile()), readAccountsFile(paths_.groupFile()),
          readAccountsFile(paths_.shadowFile())};
}

std::optional<PasswdEntry> Accounts::user(uid_t uid) const {
  for (const auto& entry : parsePasswd(readAccountsFile(paths_.passwdFile())))
    if (entry.uid == uid) return entry;
  return std::nullopt;
}

Credentials Accounts::credentials(uid_t uid) const {
  return credentialsOf(uid, readAccountsFile(paths_.passwdFile()), readAccountsFile(paths_.groupFile()));
}

}  // namespace macsim::launchd
