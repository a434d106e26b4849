#include "macsim/sandbox/launchd/approval.h"

#include <crypt.h>
#include <string.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "foundation/text.h"

namespace macsim::launchd {

void wipeMemory(void* data, std::size_t size) {
  if (data != nullptr && size > 0) ::explicit_bzero(data, size);
}

Secret::Secret(std::size_t capacity) : capacity_(capacity) { text_.reserve(capacity); }

Secret::~Secret() { wipe(); }

bool Secret::append(std::string_view bytes) {
  if (bytes.size() > capacity_ - text_.size()) return false;
  text_.append(bytes);  // within the reserved capacity: no reallocation, no copy left behind
  return true;
}

void Secret::erasePrefix(std::size_t count) {
  count = std::min(count, text_.size());
  const std::size_t rest = text_.size() - count;
  std::memmove(text_.data(), text_.data() + count, rest);
  wipeMemory(text_.data() + rest, count);
  text_.resize(rest);
}

void Secret::wipe() {
  wipeMemory(text_.data(), text_.capacity());
  text_.clear();
}

DialogMessage takeDialogMessage(Secret& buffer, std::string& name, Secret& password) {
  const std::string_view text = buffer.view();
  if (text.find('\0') != std::string_view::npos) return DialogMessage::Malformed;
  const auto first = text.find('\n');
  if (first == std::string_view::npos)
    return text.size() > maxDialogLine ? DialogMessage::Malformed : DialogMessage::Incomplete;
  if (first > maxDialogLine) return DialogMessage::Malformed;
  std::string_view nameLine = text.substr(0, first);
  if (nameLine.ends_with('\r')) nameLine.remove_suffix(1);
  if (nameLine == "cancel") {
    buffer.erasePrefix(first + 1);
    return DialogMessage::Cancel;
  }
  const auto second = text.find('\n', first + 1);
  if (second == std::string_view::npos)
    return text.size() - first - 1 > maxDialogLine ? DialogMessage::Malformed : DialogMessage::Incomplete;
  if (second - first - 1 > maxDialogLine) return DialogMessage::Malformed;
  std::string_view passwordLine = text.substr(first + 1, second - first - 1);
  if (passwordLine.ends_with('\r')) passwordLine.remove_suffix(1);
  password.wipe();
  if (!password.append(passwordLine)) return DialogMessage::Malformed;
  name.assign(nameLine);
  buffer.erasePrefix(second + 1);
  return DialogMessage::Credentials;
}

std::string verdictLine(DialogVerdict verdict) { return verdict == DialogVerdict::Ok ? "ok\n" : "wrong\n"; }

std::optional<DialogVerdict> parseVerdict(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line == "ok") return DialogVerdict::Ok;
  if (line == "wrong") return DialogVerdict::Wrong;
  return std::nullopt;
}

ApprovalStep stepAfterCheck(bool authenticated, int failedTries) {
  if (authenticated) return ApprovalStep::Approve;
  return failedTries >= maxPasswordTries ? ApprovalStep::GiveUp : ApprovalStep::TryAgain;
}

bool isAdministrator(const PasswdEntry& user, const std::vector<GroupEntry>& groups) {
  if (user.uid == 0 || user.gid == adminGroupId) return true;
  return std::any_of(groups.begin(), groups.end(), [&](const GroupEntry& group) {
    return group.gid == adminGroupId &&
           std::find(group.members.begin(), group.members.end(), user.name) != group.members.end();
  });
}

std::string fullName(const PasswdEntry& user) { return user.gecos.substr(0, user.gecos.find(',')); }

bool passwordMatches(const Secret& password, std::string_view hash) {
  // Only real crypt(3) hashes count: "*" and "!" lock an account, an empty one would let
  // anybody in.
  if (!hash.starts_with('$') || password.view().find('\0') != std::string_view::npos) return false;
  const std::string setting(hash);
  auto data = std::make_unique<crypt_data>();
  wipeMemory(data.get(), sizeof *data);
  const char* result = ::crypt_r(password.c_str(), setting.c_str(), data.get());
  bool same = false;
  if (result != nullptr && result[0] == '$') {
    const std::string_view computed(result);
    // Compared without an early exit, so the time taken tells nothing about the hash.
    unsigned char difference = computed.size() == hash.size() ? 0 : 1;
    for (std::size_t i = 0; i < std::min(computed.size(), hash.size()); ++i)
      difference |= static_cast<unsigned char>(computed[i] ^ hash[i]);
    same = difference == 0;
  }
  wipeMemory(data.get(), sizeof *data);
  return same;
}

namespace {

std::optional<std::string> shadowHash(std::string_view shadowText, std::string_view login) {
  for (const auto line : foundation::splitNonEmpty(shadowText, '\n')) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || line.substr(0, colon) != login) continue;
    const auto rest = line.substr(colon + 1);
    return std::string(rest.substr(0, rest.find(':')));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> authenticateAdministrator(std::string_view name, const Secret& password,
                                                     const AccountFiles& files) {
  if (name.empty()) return std::nullopt;
  const auto users = parsePasswd(files.passwd);
  const auto groups = parseGroup(files.group);
  std::vector<const PasswdEntry*> candidates;
  for (const auto& user : users)
    if (user.name == name) candidates.push_back(&user);
  if (candidates.empty())
    for (const auto& user : users)
      if (fullName(user) == name) candidates.push_back(&user);
  for (const PasswdEntry* user : candidates) {
    if (!isAdministrator(*user, groups)) continue;
    const auto hash = shadowHash(files.shadow, user->name);
    if (hash && passwordMatches(password, *hash)) return user->name;
  }
  return std::nullopt;
}

bool validDisplay(std::string_view display) {
  if (display.empty() || display.size() > 255) return false;
  const auto colon = display.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto host = display.substr(0, colon);
  const bool hostOk = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == '/' || c == ':';
  });
  const auto number = display.substr(colon + 1);
  const auto dot = number.find('.');
  const auto isDigits = [](std::string_view s) {
    return !s.empty() && s.size() <= 6 && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const bool numberOk = dot == std::string_view::npos
                            ? isDigits(number)
                            : isDigits(number.substr(0, dot)) && isDigits(number.substr(dot + 1));
  return hostOk && numberOk;
}

}  // namespace macsim::launchd
