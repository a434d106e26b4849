// The sandbox's /etc/passwd and /etc/group as text: lookups, and line edits that leave every
// other line, malformed ones included, as it was.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace macsim {

struct PasswdEntry {
  std::string name;
  std::string password;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string gecos;
  std::string home;
  std::string shell;
};

struct GroupEntry {
  std::string name;
  std::string password;
  gid_t gid = 0;
  std::vector<std::string> members;
};

// One line (without its line feed) as an entry; absent when it is not well formed.
std::optional<PasswdEntry> parsePasswdLine(std::string_view line);
std::optional<GroupEntry> parseGroupLine(std::string_view line);

std::string formatPasswdLine(const PasswdEntry& entry);
std::string formatGroupLine(const GroupEntry& entry);

// The well-formed entries of a whole file, in file order.
std::vector<PasswdEntry> parsePasswd(std::string_view text);
std::vector<GroupEntry> parseGroup(std::string_view text);

std::optional<PasswdEntry> findUser(std::string_view passwdText, std::string_view name);
std::optional<GroupEntry> findGroup(std::string_view groupText, std::string_view name);

// `text` with the line whose first colon-separated field is `name` replaced by `line`, or
// removed when `line` is absent; `line` is appended when no such line exists. Every other line
// is kept byte for byte, and the result ends with a line feed unless it is empty.
std::string replaceLine(std::string_view text, std::string_view name,
                        const std::optional<std::string>& line);

// Whether `text` can stand in a colon-separated field (no colon, no line break).
bool fitsField(std::string_view text);

// Decimal digits only, within the id range; absent otherwise.
std::optional<unsigned> parseId(std::string_view text);

}  // namespace macsim
