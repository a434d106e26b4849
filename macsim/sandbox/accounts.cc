#include "accounts.h"

#include <algorithm>
#include <charconv>

#include "text.h"

namespace macsim {

const std::vector<UserEntry>& sandboxUsers() {
  static const std::vector<UserEntry> users = {
      {"root", 0, 0, "System Administrator", "/var/root", "/bin/bash"},
      {"daemon", 1, 1, "System Services", "/var/root", "/usr/sbin/nologin"},
      {"_tcc", tccUid, tccGid, "TCC Daemon", "/var/empty", "/usr/sbin/nologin"},
      {consoleUser, consoleUid, staffGid, "Alex Example", "/Users/alex", "/bin/bash"},
      {"nobody", 65534, 65534, "Unprivileged User", "/var/empty", "/usr/sbin/nologin"},
  };
  return users;
}

const std::vector<GroupEntry>& sandboxGroups() {
  static const std::vector<GroupEntry> groups = {
      {"wheel", 0, {"root"}},
      {"daemon", 1, {"root"}},
      {"staff", staffGid, {"root"}},
      {"admin", adminGid, {"root", consoleUser}},
      {"_tcc", tccGid, {}},
      {"nogroup", 65534, {}},
  };
  return groups;
}

std::string passwdText(const std::vector<UserEntry>& users) {
  std::string text;
  for (const UserEntry& u : users) {
    text += u.name + ":x:" + std::to_string(u.uid) + ":" + std::to_string(u.gid) + ":" + u.gecos +
            ":" + u.home + ":" + u.shell + "\n";
  }
  return text;
}

std::string groupText(const std::vector<GroupEntry>& groups) {
  std::string text;
  for (const GroupEntry& g : groups) {
    text += g.name + ":x:" + std::to_string(g.gid) + ":";
    for (std::size_t i = 0; i < g.members.size(); ++i) {
      if (i > 0) text += ",";
      text += g.members[i];
    }
    text += "\n";
  }
  return text;
}

std::string shadowText(const std::vector<UserEntry>& users) {
  std::string text;
  for (const UserEntry& u : users) text += u.name + ":*:19000:0:99999:7:::\n";
  return text;
}

namespace {

// Fields between colons, empty ones kept.
std::vector<std::string_view> colonFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = line.find(':', start);
    if (colon == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, colon - start));
    start = colon + 1;
  }
}

template <typename Id>
std::optional<Id> parseId(std::string_view text) {
  unsigned long value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (value > 0xFFFFFFFEul) return std::nullopt;
  return static_cast<Id>(value);
}

}  // namespace

std::vector<UserEntry> parsePasswd(std::string_view text) {
  std::vector<UserEntry> users;
  for (std::string_view line : foundation::splitNonEmpty(text, '\n')) {
    const auto f = colonFields(line);
    if (f.size() != 7 || f[0].empty()) continue;
    const auto uid = parseId<uid_t>(f[2]);
    const auto gid = parseId<gid_t>(f[3]);
    if (!uid || !gid) continue;
    users.push_back({std::string(f[0]), *uid, *gid, std::string(f[4]), std::string(f[5]),
                     std::string(f[6])});
  }
  return users;
}

std::vector<GroupEntry> parseGroup(std::string_view text) {
  std::vector<GroupEntry> groups;
  for (std::string_view line : foundation::splitNonEmpty(text, '\n')) {
    const auto f = colonFields(line);
    if (f.size() != 4 || f[0].empty()) continue;
    const auto gid = parseId<gid_t>(f[2]);
    if (!gid) continue;
    GroupEntry group{std::string(f[0]), *gid, {}};
    for (std::string_view member : foundation::splitNonEmpty(f[3], ','))
      group.members.emplace_back(member);
    groups.push_back(std::move(group));
  }
  return groups;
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

}  // namespace macsim
