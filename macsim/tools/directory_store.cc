#include "macsim/tools/directory_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "foundation/file_io.h"
#include "macsim/accounts/user_database.h"
#include "macsim/tools/fd_util.h"

namespace macsim {

namespace {

constexpr std::size_t maxFileSize = 16u << 20;

std::optional<std::string> single(const Attributes& record, const std::string& attribute) {
  const auto it = record.find(attribute);
  if (it == record.end() || it->second.size() != 1) return std::nullopt;
  return it->second.front();
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool makeDirectories(const std::string& path, mode_t mode) {
  std::size_t start = 1;
  while (true) {
    const auto slash = path.find('/', start);
    const std::string partial = path.substr(0, slash);
    if (!partial.empty() && ::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Writes `text` over `path` keeping the mode and owner the file has (0644 root for a new one).
StoreStatus replaceFile(const std::string& path, const std::string& text) {
  struct stat st {};
  mode_t mode = 0644;
  foundation::Ownership owner{0, 0};
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    owner = {st.st_uid, st.st_gid};
  }
  if (foundation::writeAtomically(text, path, mode, owner)) return StoreStatus::Ok;
  return (errno == EACCES || errno == EPERM || errno == EROFS) ? StoreStatus::PermissionDenied
                                                               : StoreStatus::Failed;
}

std::optional<foundation::Json> readExtras(const std::string& path) {
  foundation::TrustRules rules;
  rules.maxSize = maxFileSize;
  const auto text = foundation::readTrustedFile(path, rules);
  if (!text) return std::nullopt;
  return foundation::parseObject(*text);
}

// The exclusive lock every writer takes, so two dscl runs do not lose each other's changes.
class StoreLock {
 public:
  explicit StoreLock(const DirectoryPaths& paths) {
    if (!makeDirectories(paths.node(), 0700)) return;
    fd_ = foundation::UniqueFd{::open((paths.node() + "/.lock").c_str(),
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
    while (fd_.valid() && ::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) fd_ = foundation::UniqueFd{};
    }
  }
  bool held() const { return fd_.valid(); }

 private:
  foundation::UniqueFd fd_;
};

std::string passwordFieldOf(RecordType type, std::string_view text, std::string_view name) {
  if (type == RecordType::Users) {
    if (const auto entry = findUser(text, name)) return entry->password;
  } else if (const auto entry = findGroup(text, name)) {
    return entry->password;
  }
  return "*";
}

}  // namespace

bool validRecordName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.' || name.front() == '-')
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == '-';
  });
}

std::optional<RecordPath> parseRecordPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto kind = path.substr(0, slash);
  const auto name = path.substr(slash + 1);
  if (!validRecordName(name)) return std::nullopt;
  if (kind == "Users") return RecordPath{RecordType::Users, std::string(name)};
  if (kind == "Groups") return RecordPath{RecordType::Groups, std::string(name)};
  return std::nullopt;
}

bool readOnlyAttribute(std::string_view attribute) {
  return attribute == "RecordName" || attribute == "RecordType" ||
         attribute == "AppleMetaNodeLocation" || attribute == "Password";
}

std::optional<Attributes> recordFromFiles(RecordType type, std::string_view name,
                                          std::string_view fileText,
                                          const std::optional<foundation::Json>& extras) {
  Attributes record;
  bool found = false;
  if (type == RecordType::Users) {
    if (const auto entry = findUser(fileText, name)) {
      found = true;
      record["UniqueID"] = {std::to_string(entry->uid)};
      record["PrimaryGroupID"] = {std::to_string(entry->gid)};
      if (!entry->gecos.empty()) record["RealName"] = {entry->gecos};
      if (!entry->home.empty()) record["NFSHomeDirectory"] = {entry->home};
      if (!entry->shell.empty()) record["UserShell"] = {entry->shell};
      record["Password"] = {entry->password == "*" ? "*" : "********"};
    }
  } else if (const auto entry = findGroup(fileText, name)) {
    found = true;
    record["PrimaryGroupID"] = {std::to_string(entry->gid)};
    if (!entry->members.empty()) record["GroupMembership"] = entry->members;
    record["Password"] = {entry->password == "*" ? "*" : "********"};
  }
  if (extras && extras->is_object()) {
    found = true;
    for (const auto& [key, value] : extras->items()) {
      if (!value.is_array() || record.count(key) != 0 || readOnlyAttribute(key)) continue;
      std::vector<std::string> values;
      for (const auto& v : value)
        if (v.is_string()) values.push_back(v.get<std::string>());
      record[key] = std::move(values);
    }
  }
  if (!found) return std::nullopt;
  record["RecordName"] = {std::string(name)};
  return record;
}

StoredForm storedForm(RecordType type, std::string_view name, const Attributes& record,
                      std::string_view passwordField) {
  std::set<std::string> inLine;
  StoredForm form;
  // The only password this stand-in sets is "*" (no password); a clear one is never stored.
  if (single(record, "Password") == std::optional<std::string>("*")) passwordField = "*";
  const auto fieldValue = [&](const std::string& attribute) -> std::string {
    const auto value = single(record, attribute);
    if (!value || value->empty() || !fitsField(*value)) return "";
    inLine.insert(attribute);
    return *value;
  };
  const auto id = [&](const std::string& attribute) -> std::optional<unsigned> {
    const auto value = single(record, attribute);
    return value ? parseId(*value) : std::nullopt;
  };

  if (type == RecordType::Users) {
    const auto uid = id("UniqueID");
    const auto gid = id("PrimaryGroupID");
    if (uid && gid) {
      inLine = {"UniqueID", "PrimaryGroupID"};
      PasswdEntry entry{std::string(name), std::string(passwordField), *uid, *gid, "", "", ""};
      entry.gecos = fieldValue("RealName");
      entry.home = fieldValue("NFSHomeDirectory");
      entry.shell = fieldValue("UserShell");
      form.line = formatPasswdLine(entry);
    }
  } else if (const auto gid = id("PrimaryGroupID")) {
    inLine = {"PrimaryGroupID"};
    GroupEntry entry{std::string(name), std::string(passwordField), *gid, {}};
    const auto members = record.find("GroupMembership");
    const bool membersFit =
        members == record.end() ||
        std::all_of(members->second.begin(), members->second.end(), [](const std::string& m) {
          return !m.empty() && fitsField(m) && m.find(',') == std::string::npos;
        });
    if (membersFit) {
      inLine.insert("GroupMembership");
      if (members != record.end()) entry.members = members->second;
    }
    form.line = formatGroupLine(entry);
  }

  form.extras = foundation::Json::object();
  for (const auto& [attribute, values] : record) {
    if (inLine.count(attribute) != 0 || readOnlyAttribute(attribute)) continue;
    form.extras[attribute] = values;
  }
  return form;
}

std::string formatAttribute(std::string_view name, const std::vector<std::string>& values) {
  const bool spaced = std::any_of(values.begin(), values.end(), [](const std::string& v) {
    return std::any_of(v.begin(), v.end(), isSpace);
  });
  std::string out(name);
  out += ':';
  for (const auto& value : values) out += (spaced ? "\n " : " ") + value;
  out += '\n';
  return out;
}

std::string formatList(const std::vector<std::pair<std::string, std::vector<std::string>>>& rows,
                       bool withAttribute) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string out;
  for (const auto& [name, values] : rows) {
    out += name;
    if (withAttribute) {
      out.append(width + 1 - name.size(), ' ');
      for (std::size_t i = 0; i < values.size(); ++i) out += (i == 0 ? "" : " ") + values[i];
    }
    out += '\n';
  }
  return out;
}

bool canReadProbe(const std::string& probe) {
  foundation::UniqueFd fd{::open(probe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  return fd.valid();
}

std::optional<Attributes> DirectoryStore::read(const RecordPath& record) const {
  const auto text = foundation::readFileFollowing(
      record.type == RecordType::Users ? paths_.passwd() : paths_.group(), maxFileSize);
  return recordFromFiles(record.type, record.name, text.value_or(""),
                         readExtras(paths_.extras(record)));
}

std::vector<std::string> DirectoryStore::list(RecordType type) const {
  std::set<std::string> names;
  const auto text = foundation::readFileFollowing(
      type == RecordType::Users ? paths_.passwd() : paths_.group(), maxFileSize);
  if (type == RecordType::Users) {
    for (const auto& entry : parsePasswd(text.value_or(""))) names.insert(entry.name);
  } else {
    for (const auto& entry : parseGroup(text.value_or(""))) names.insert(entry.name);
  }
  const std::string dir = paths_.node() + (type == RecordType::Users ? "/users" : "/groups");
  foundation::UniqueFd dirFd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  std::vector<std::string> files;
  if (dirFd.valid() && listDirectory(dirFd.get(), files)) {
    for (const auto& file : files) {
      if (file.size() <= 5 || file.compare(file.size() - 5, 5, ".json") != 0) continue;
      const auto name = file.substr(0, file.size() - 5);
      if (validRecordName(name)) names.insert(name);
    }
  }
  return {names.begin(), names.end()};
}

template <typename Change>
StoreStatus DirectoryStore::modify(const RecordPath& record, bool mustExist, Change change) {
  StoreLock lock(paths_);
  if (!lock.held())
    return (errno == EACCES || errno == EPERM) ? StoreStatus::PermissionDenied
                                               : StoreStatus::Failed;
  const std::string filePath = record.type == RecordType::Users ? paths_.passwd() : paths_.group();
  const auto text = foundation::readFileFollowing(filePath, maxFileSize);
  if (!text && errno != ENOENT) return StoreStatus::Failed;
  const std::string before = text.value_or("");
  const std::string extrasPath = paths_.extras(record);
  auto current = recordFromFiles(record.type, record.name, before, readExtras(extrasPath));
  if (!current && mustExist) return StoreStatus::NotFound;
  Attributes updated = current.value_or(Attributes{});
  if (!change(updated)) return StoreStatus::Ok;

  const auto form = storedForm(record.type, record.name, updated,
                               passwordFieldOf(record.type, before, record.name));
  const std::string after = replaceLine(before, record.name, form.line);
  if (after != before) {
    if (const auto status = replaceFile(filePath, after); status != StoreStatus::Ok) return status;
  }
  if (form.line && form.extras.empty()) {
    ::unlink(extrasPath.c_str());
    return StoreStatus::Ok;
  }
  const auto bytes = foundation::jsonLine(form.extras);
  if (!bytes || !makeDirectories(extrasPath.substr(0, extrasPath.rfind('/')), 0700))
    return StoreStatus::Failed;
  return foundation::writeAtomically(*bytes, extrasPath, 0600) ? StoreStatus::Ok
                                                               : StoreStatus::Failed;
}

StoreStatus DirectoryStore::create(const RecordPath& record,
                                   const std::optional<std::string>& attribute,
                                   const std::vector<std::string>& values) {
  return modify(record, false, [&](Attributes& attributes) {
    if (attribute) attributes[*attribute] = values;
    return true;
  });
}

StoreStatus DirectoryStore::append(const RecordPath& record, const std::string& attribute,
                                   const std::vector<std::string>& values) {
  return modify(record, true, [&](Attributes& attributes) {
    auto& existing = attributes[attribute];
    existing.insert(existing.end(), values.begin(), values.end());
    return true;
  });
}

StoreStatus DirectoryStore::remove(const RecordPath& record,
                                   const std::optional<std::string>& attribute,
                                   const std::vector<std::string>& values) {
  if (!read(record)) return StoreStatus::NotFound;
  if (!canReadProbe(paths_.fdaProbe)) return StoreStatus::PermissionDenied;
  if (attribute) {
    return modify(record, true, [&](Attributes& attributes) {
      const auto it = attributes.find(*attribute);
      if (it == attributes.end()) return false;
      if (values.empty()) {
        attributes.erase(it);
      } else {
        auto& list = it->second;
        for (const auto& value : values)
          list.erase(std::remove(list.begin(), list.end(), value), list.end());
      }
      return true;
    });
  }

  StoreLock lock(paths_);
  if (!lock.held()) return StoreStatus::Failed;
  const std::string filePath = record.type == RecordType::Users ? paths_.passwd() : paths_.group();
  const std::string before = foundation::readFileFollowing(filePath, maxFileSize).value_or("");
  const std::string after = replaceLine(before, record.name, std::nullopt);
  if (after != before) {
    if (const auto status = replaceFile(filePath, after); status != StoreStatus::Ok) return status;
  }
  if (record.type == RecordType::Users) {
    const auto shadow = foundation::readFileFollowing(paths_.shadow(), maxFileSize);
    if (shadow) {
      const std::string without = replaceLine(*shadow, record.name, std::nullopt);
      if (without != *shadow) (void)replaceFile(paths_.shadow(), without);
    }
  }
  if (::unlink(paths_.extras(record).c_str()) != 0 && errno != ENOENT) return StoreStatus::Failed;
  return StoreStatus::Ok;
}

}  // namespace macsim
