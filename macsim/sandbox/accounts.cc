#include "macsim/sandbox/accounts.h"

#include <crypt.h>
#include <sodium.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace macsim {

const std::vector<UserEntry>& sandboxUsers() {
  static const std::vector<UserEntry> users = {
      {"root", "x", 0, 0, "System Administrator", "/var/root", "/bin/bash"},
      {"daemon", "x", 1, 1, "System Services", "/var/root", "/usr/sbin/nologin"},
      {"_securityagent", "x", securityAgentUid, securityAgentGid, "SecurityAgent", "/var/empty", "/usr/bin/false"},
      {"_tcc", "x", tccUid, tccGid, "TCC Daemon", "/var/empty", "/usr/sbin/nologin"},
      {"_vesprinweb", "x", hostedUid, hostedGid, "Vesprin Hosted Service", "/var/empty",
       "/usr/bin/false"},
      {consoleUser, "x", consoleUid, staffGid, "Alex Example", "/Users/alex", "/bin/bash"},
      {"nobody", "x", 65534, 65534, "Unprivileged User", "/var/empty", "/usr/sbin/nologin"},
  };
  return users;
}

const std::vector<GroupEntry>& sandboxGroups() {
  static const std::vector<GroupEntry> groups = {
      {"wheel", "x", 0, {"root"}},
      {"daemon", "x", 1, {"root"}},
      {"staff", "x", staffGid, {"root"}},
      {"admin", "x", adminGid, {"root", consoleUser}},
      {"_securityagent", "x", securityAgentGid, {}},
      {"_tcc", "x", tccGid, {}},
      {"_vesprinweb", "x", hostedGid, {}},
      {"nogroup", "x", 65534, {}},
  };
  return groups;
}

std::string passwdText(const std::vector<UserEntry>& users) {
  std::string text;
  for (const UserEntry& u : users) text += formatPasswdLine(u) + "\n";
  return text;
}

std::string groupText(const std::vector<GroupEntry>& groups) {
  std::string text;
  for (const GroupEntry& g : groups) text += formatGroupLine(g) + "\n";
  return text;
}

std::string shadowText(const std::vector<UserEntry>& users, const std::optional<std::string>& consoleHash) {
  std::string text;
  for (const UserEntry& u : users) {
    const std::string hash = consoleHash && u.name == consoleUser ? *consoleHash : "*";
    text += u.name + ":" + hash + ":19000:0:99999:7:::\n";
  }
  return text;
}

std::optional<std::string> hashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(password);
  auto data = std::make_unique<crypt_data>();
  // No random bytes given: crypt_gensalt takes them from the system.
  const char* salt = ::crypt_gensalt_rn("$6$", 0, nullptr, 0, data->setting, sizeof data->setting);
  const char* hash = salt ? ::crypt_r(text.c_str(), data->setting, data.get()) : nullptr;
  std::optional<std::string> result;
  if (hash && std::string_view(hash).starts_with("$6$")) result = hash;
  ::explicit_bzero(data.get(), sizeof *data);
  ::explicit_bzero(const_cast<char*>(text.data()), text.size());
  return result;
}

namespace {

std::string base64NoPadding(const unsigned char* bytes, std::size_t size) {
  std::string text(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  text.resize(std::strlen(text.c_str()));
  return text;
}

}  // namespace

std::optional<std::string> hashOwnerPassword(std::string_view password, ScryptCost cost,
                                             std::optional<std::string_view> salt) {
  if (sodium_init() < 0 || cost.ln < 1 || cost.ln > 30) return std::nullopt;
  std::string saltBytes(16, '\0');
  if (salt) saltBytes = *salt;
  else randombytes_buf(saltBytes.data(), saltBytes.size());
  unsigned char hash[32];
  const auto* salted = reinterpret_cast<const std::uint8_t*>(saltBytes.data());
  if (crypto_pwhash_scryptsalsa208sha256_ll(reinterpret_cast<const std::uint8_t*>(password.data()), password.size(),
                                            salted, saltBytes.size(), std::uint64_t{1} << cost.ln, cost.r, cost.p,
                                            hash, sizeof hash) != 0)
    return std::nullopt;
  std::string text = "$scrypt$ln=" + std::to_string(cost.ln) + ",r=" + std::to_string(cost.r) +
                     ",p=" + std::to_string(cost.p) + "$" +
                     base64NoPadding(salted, saltBytes.size()) + "$" + base64NoPadding(hash, sizeof hash);
  sodium_memzero(hash, sizeof hash);
  return text;
}

std::optional<Identity> resolveIdentity(std::string_view name, const std::vector<UserEntry>& users,
                                        const std::vector<GroupEntry>& groups) {
  const auto user = std::find_if(users.begin(), users.end(),
                                 [&](const UserEntry& u) { return u.name == name; });
  if (user == users.end()) return std::nullopt;
  Identity identity{user->name, user->uid, user->gid, {user->gid}, user->home, user->shell};
  for (const GroupEntry& g : groups) {
    const bool member = std::find(g.members.begin(), g.members.end(), name) != g.members.end();
    const bool known = std::find(identity.groups.begin(), identity.groups.end(), g.gid) !=
                       identity.groups.end();
    if (member && !known) identity.groups.push_back(g.gid);
  }
  return identity;
}

TemporaryFolder temporaryFolderOf(uid_t uid) {
  // macOS's letters for these names, drawn from a mix of the id (splitmix64).
  static constexpr char letters[] = "0123456789_bcdfghjklmnpqrstvwxyz";
  std::uint64_t state = 0x7653507269ULL + uid;
  const auto next = [&state] {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  };
  std::string name;
  while (name.size() < 24) {
    std::uint64_t bits = next();
    for (int i = 0; i < 12 && name.size() < 24; ++i, bits >>= 5) name += letters[bits & 31];
  }
  std::string bucket = name.substr(0, 1) + letters[next() & 31];
  // Ending as macOS's do: zeros and the id's last letters.
  name += "0000";
  name += letters[(uid >> 5) & 31];
  name += letters[uid & 31];
  TemporaryFolder folder;
  folder.bucket = "/private/var/folders/" + bucket;
  folder.user = folder.bucket + "/" + name;
  folder.path = folder.user + "/T";
  folder.tmpdir = "/var/folders/" + bucket + "/" + name + "/T/";
  return folder;
}

}  // namespace macsim
