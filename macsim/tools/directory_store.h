// The local directory of the simulated Mac as dscl sees it: user and group records kept in
// /etc/passwd and /etc/group, with the attributes those files cannot hold in
// /private/var/db/dslocal/nodes/Default/{users,groups}/NAME.json.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"

namespace macsim {

enum class RecordType { Users, Groups };

struct RecordPath {
  RecordType type = RecordType::Users;
  std::string name;
};

// "/Users/NAME" or "/Groups/NAME" (the leading slash optional) with a name that is safe as a
// file name and a passwd field; absent otherwise.
std::optional<RecordPath> parseRecordPath(std::string_view path);
bool validRecordName(std::string_view name);

using Attributes = std::map<std::string, std::vector<std::string>>;

// A record as the files hold it: the passwd or group line (if any) and the extra attributes.
// Absent when neither exists.
std::optional<Attributes> recordFromFiles(RecordType type, std::string_view name,
                                          std::string_view fileText,
                                          const std::optional<foundation::Json>& extras);

struct StoredForm {
  std::optional<std::string> line;  // the passwd or group line, when the record fits one
  foundation::Json extras;          // object: attribute name -> array of strings
};

// Where each attribute of `record` goes. A user fits a passwd line when it has one numeric
// UniqueID and one numeric PrimaryGroupID, a group a group line with one numeric
// PrimaryGroupID; RealName, NFSHomeDirectory, UserShell (users) and GroupMembership (groups)
// go into the line when they fit a field, everything else into the extras. `passwordField` is
// the line's password field to keep.
StoredForm storedForm(RecordType type, std::string_view name, const Attributes& record,
                      std::string_view passwordField);

// Attributes derived from the record's place, never stored or written.
bool readOnlyAttribute(std::string_view attribute);

// dscl's printing of one attribute: "Name: v1 v2", or "Name:" followed by one line per value,
// each with a leading space, when a value holds white space.
std::string formatAttribute(std::string_view name, const std::vector<std::string>& values);

// dscl -list output: names one a line, or with an attribute, names padded into a column.
std::string formatList(const std::vector<std::pair<std::string, std::vector<std::string>>>& rows,
                       bool withAttribute);

struct DirectoryPaths {
  std::string root;  // prefix of every path below; empty for the real root
  std::string fdaProbe = "/Library/Application Support/com.apple.TCC/TCC.db";

  std::string passwd() const { return root + "/etc/passwd"; }
  std::string group() const { return root + "/etc/group"; }
  std::string shadow() const { return root + "/etc/shadow"; }
  std::string node() const { return root + "/private/var/db/dslocal/nodes/Default"; }
  std::string extras(const RecordPath& record) const {
    return node() + (record.type == RecordType::Users ? "/users/" : "/groups/") + record.name +
           ".json";
  }
};

enum class StoreStatus { Ok, NotFound, PermissionDenied, Failed };

// Whether this process may open the privacy database, as deleting records requires.
bool canReadProbe(const std::string& probe);

class DirectoryStore {
 public:
  explicit DirectoryStore(DirectoryPaths paths) : paths_(std::move(paths)) {}

  std::optional<Attributes> read(const RecordPath& record) const;
  // Names of all records of `type`, sorted.
  std::vector<std::string> list(RecordType type) const;

  // -create: makes the record when missing, then sets `attribute` (if given) to `values`.
  StoreStatus create(const RecordPath& record, const std::optional<std::string>& attribute,
                     const std::vector<std::string>& values);
  // -append: adds `values` to `attribute` (made when missing) of an existing record.
  StoreStatus append(const RecordPath& record, const std::string& attribute,
                     const std::vector<std::string>& values);
  // -delete: the whole record, or one attribute, or only some of its values. Needs access to
  // the privacy database.
  StoreStatus remove(const RecordPath& record, const std::optional<std::string>& attribute,
                     const std::vector<std::string>& values);

 private:
  // Runs `change` on the record under the store's lock and writes the result back.
  // `change` returns false to leave everything as it was.
  template <typename Change>
  StoreStatus modify(const RecordPath& record, bool mustExist, Change change);

  DirectoryPaths paths_;
};

}  // namespace macsim
