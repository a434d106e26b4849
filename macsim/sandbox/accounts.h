// The simulated Mac's local accounts: written from scratch at creation (the host's ids mean
// other things), and read back when a command runs as one of them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "macsim/accounts/user_database.h"

namespace macsim {

inline constexpr uid_t consoleUid = 501;
inline constexpr gid_t staffGid = 20;
inline constexpr gid_t adminGid = 80;
inline constexpr uid_t tccUid = 200;
inline constexpr gid_t tccGid = 200;
inline constexpr const char* consoleUser = "alex";
// The hosted service's own user.
// The authorization dialog's own account (the system's authorization agent has one).
inline constexpr uid_t securityAgentUid = 92;
inline constexpr gid_t securityAgentGid = 92;
inline constexpr uid_t hostedUid = 240;
inline constexpr gid_t hostedGid = 240;

using UserEntry = PasswdEntry;

// The fixed accounts of every sandbox.
const std::vector<UserEntry>& sandboxUsers();
const std::vector<GroupEntry>& sandboxGroups();

// Files in their usual colon-separated forms.
std::string passwdText(const std::vector<UserEntry>& users);
std::string groupText(const std::vector<GroupEntry>& groups);
// Every account locked ("*"), but the console user when `consoleHash` gives its crypt(3) hash.
std::string shadowText(const std::vector<UserEntry>& users,
                       const std::optional<std::string>& consoleHash = std::nullopt);

// `password` as a SHA-512 crypt(3) hash ("$6$…") with a random salt; absent when it cannot be
// made (no randomness, a NUL in the password).
std::optional<std::string> hashPassword(std::string_view password);

// The hosted service's account owner's password as the service keeps it: a scrypt hash in the
// PHC string form, "$scrypt$ln=LN,r=R,p=P$SALT$HASH" (N = 2^LN; salt and hash in base64 without
// padding, 16 and 32 bytes). With no `salt`, a random one; absent when it cannot be made.
struct ScryptCost {
  unsigned ln = 16;
  unsigned r = 8;
  unsigned p = 1;
};
std::optional<std::string> hashOwnerPassword(std::string_view password, ScryptCost cost = {},
                                             std::optional<std::string_view> salt = std::nullopt);

// What a process needs to become a user: ids, the supplementary groups (primary group first,
// then every group naming the user as a member, each once), home and shell.
struct Identity {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home;
  std::string shell;
};

// The identity of `name`, or absent when passwd has no such user.
std::optional<Identity> resolveIdentity(std::string_view name, const std::vector<UserEntry>& users,
                                        const std::vector<GroupEntry>& groups);

// The user's own temporary folder, where macOS keeps it ("/var/folders/XX/NAME/T/", TMPDIR): a
// name made from the user id, the same at every run.
struct TemporaryFolder {
  std::string bucket;  // "/private/var/folders/XX", root's
  std::string user;    // bucket + "/NAME", the user's, 0755
  std::string path;    // user + "/T", the user's, 0700
  std::string tmpdir;  // what TMPDIR says: "/var/folders/XX/NAME/T/"
};
TemporaryFolder temporaryFolderOf(uid_t uid);

}  // namespace macsim
