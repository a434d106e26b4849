#include "macsim/accounts/user_database.h"

#include <limits>

#include "foundation/text.h"

namespace macsim {

namespace {

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const auto colon = line.find(':', start);
    if (colon == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, colon - start));
    start = colon + 1;
  }
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> result;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

std::string_view firstField(std::string_view line) { return line.substr(0, line.find(':')); }

}  // namespace

std::optional<unsigned> parseId(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // (uid_t)-1 means "unchanged" to chown, so it is no valid id.
  if (value >= std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<unsigned>(value);
}

bool fitsField(std::string_view text) {
  return text.find_first_of(":\n\r") == std::string_view::npos;
}

std::optional<PasswdEntry> parsePasswdLine(std::string_view line) {
  const auto fields = splitFields(line);
  if (fields.size() != 7 || fields[0].empty()) return std::nullopt;
  const auto uid = parseId(fields[2]);
  const auto gid = parseId(fields[3]);
  if (!uid || !gid) return std::nullopt;
  return PasswdEntry{std::string(fields[0]), std::string(fields[1]), *uid, *gid,
                     std::string(fields[4]), std::string(fields[5]), std::string(fields[6])};
}

std::optional<GroupEntry> parseGroupLine(std::string_view line) {
  const auto fields = splitFields(line);
  if (fields.size() != 4 || fields[0].empty()) return std::nullopt;
  const auto gid = parseId(fields[2]);
  if (!gid) return std::nullopt;
  GroupEntry entry{std::string(fields[0]), std::string(fields[1]), *gid, {}};
  for (const auto member : foundation::splitNonEmpty(fields[3], ','))
    entry.members.emplace_back(member);
  return entry;
}

std::string formatPasswdLine(const PasswdEntry& e) {
  return e.name + ":" + e.password + ":" + std::to_string(e.uid) + ":" + std::to_string(e.gid) +
         ":" + e.gecos + ":" + e.home + ":" + e.shell;
}

std::string formatGroupLine(const GroupEntry& e) {
  std::string members;
  for (const auto& m : e.members) members += (members.empty() ? "" : ",") + m;
  return e.name + ":" + e.password + ":" + std::to_string(e.gid) + ":" + members;
}

std::vector<PasswdEntry> parsePasswd(std::string_view text) {
  std::vector<PasswdEntry> result;
  for (const auto line : lines(text))
    if (auto entry = parsePasswdLine(line)) result.push_back(std::move(*entry));
  return result;
}

std::vector<GroupEntry> parseGroup(std::string_view text) {
  std::vector<GroupEntry> result;
  for (const auto line : lines(text))
    if (auto entry = parseGroupLine(line)) result.push_back(std::move(*entry));
  return result;
}

std::optional<PasswdEntry> findUser(std::string_view passwdText, std::string_view name) {
  for (const auto line : lines(passwdText))
    if (firstField(line) == name)
      if (auto entry = parsePasswdLine(line)) return entry;
  return std::nullopt;
}

std::optional<GroupEntry> findGroup(std::string_view groupText, std::string_view name) {
  for (const auto line : lines(groupText))
    if (firstField(line) == name)
      if (auto entry = parseGroupLine(line)) return entry;
  return std::nullopt;
}

std::string replaceLine(std::string_view text, std::string_view name,
                        const std::optional<std::string>& line) {
  std::string result;
  bool replaced = false;
  for (const auto existing : lines(text)) {
    if (firstField(existing) == name && existing.find(':') != std::string_view::npos) {
      if (line && !replaced) result.append(*line).push_back('\n');
      replaced = true;
      continue;
    }
    result.append(existing).push_back('\n');
  }
  if (line && !replaced) result.append(*line).push_back('\n');
  return result;
}

}  // namespace macsim
