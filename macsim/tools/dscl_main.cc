// /usr/bin/dscl of the simulated Mac: the local node's user and group records.
//   dscl [--root DIR] [--fda-probe PATH] . -read|-list|-create|-append|-delete ...
// --root and --fda-probe exist for tests: they move the directory's files and the privacy
// database probe elsewhere.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "macsim/tools/directory_store.h"

namespace {

constexpr int dsErrorStatus = 56;

int dsError(int code, const char* name) {
  std::fprintf(stderr, "<dscl_cmd> DS Error: %d (%s)\n", code, name);
  return dsErrorStatus;
}

int report(macsim::StoreStatus status) {
  switch (status) {
    case macsim::StoreStatus::Ok: return 0;
    case macsim::StoreStatus::NotFound: return dsError(-14136, "eDSRecordNotFound");
    case macsim::StoreStatus::PermissionDenied: return dsError(-14120, "eDSPermissionError");
    case macsim::StoreStatus::Failed: break;
  }
  return dsError(-14000, "eDSOpenFailed");
}

int usage() {
  std::fputs(
      "usage: dscl . -read PATH [KEY ...] | -list PATH [KEY] | -create PATH [KEY [VAL ...]] |\n"
      "              -append PATH KEY VAL ... | -delete PATH [KEY [VAL ...]]\n",
      stderr);
  return 1;
}

std::string recordTypeName(macsim::RecordType type) {
  return type == macsim::RecordType::Users ? "Users" : "Groups";
}

int readRecord(const macsim::DirectoryStore& store, const macsim::RecordPath& path,
               const std::vector<std::string>& keys) {
  auto record = store.read(path);
  if (!record) return dsError(-14136, "eDSRecordNotFound");
  if (keys.empty()) {
    (*record)["AppleMetaNodeLocation"] = {"/Local/Default"};
    (*record)["RecordType"] = {"dsRecTypeStandard:" + recordTypeName(path.type)};
    for (const auto& [name, values] : *record)
      std::fputs(macsim::formatAttribute(name, values).c_str(), stdout);
    return 0;
  }
  bool missing = false;
  for (const auto& key : keys) {
    const auto it = record->find(key);
    if (it == record->end()) {
      std::fprintf(stderr, "No such key: %s\n", key.c_str());
      missing = true;
      continue;
    }
    std::fputs(macsim::formatAttribute(key, it->second).c_str(), stdout);
  }
  return missing ? 1 : 0;
}

int listRecords(const macsim::DirectoryStore& store, const std::string& path,
                const std::vector<std::string>& rest) {
  std::string kind = path;
  if (!kind.empty() && kind.front() == '/') kind.erase(0, 1);
  if (!kind.empty() && kind.back() == '/') kind.pop_back();
  if (kind != "Users" && kind != "Groups") return dsError(-14136, "eDSRecordNotFound");
  if (rest.size() > 1) return usage();
  const auto type = kind == "Users" ? macsim::RecordType::Users : macsim::RecordType::Groups;
  std::vector<std::pair<std::string, std::vector<std::string>>> rows;
  for (const auto& name : store.list(type)) {
    std::vector<std::string> values;
    if (!rest.empty()) {
      const auto record = store.read({type, name});
      if (!record) continue;
      const auto it = record->find(rest.front());
      if (it != record->end()) values = it->second;
    }
    rows.emplace_back(name, std::move(values));
  }
  std::fputs(macsim::formatList(rows, !rest.empty()).c_str(), stdout);
  return 0;
}

// Attributes that follow from where a record lives cannot be set; a password only as "*".
bool writable(const std::string& attribute, const std::vector<std::string>& values) {
  if (attribute == "Password") {
    if (values.size() == 1 && values.front() == "*") return true;
    std::fputs("dscl: Password can only be set to \"*\" here\n", stderr);
    return false;
  }
  if (!macsim::readOnlyAttribute(attribute)) return true;
  std::fprintf(stderr, "dscl: %s cannot be changed\n", attribute.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  macsim::DirectoryPaths paths;
  std::size_t i = 0;
  while (i + 1 < args.size() && (args[i] == "--root" || args[i] == "--fda-probe")) {
    (args[i] == "--root" ? paths.root : paths.fdaProbe) = args[i + 1];
    i += 2;
  }
  while (i < args.size() && (args[i] == "-q" || args[i] == "-raw")) ++i;
  if (args.size() - i < 3) return usage();
  if (args[i] != "." && args[i] != "/Local/Default" && args[i] != "localhost") {
    std::fprintf(stderr, "Data source (%s) is not valid.\n", args[i].c_str());
    return dsErrorStatus;
  }
  std::string command = args[i + 1];
  if (!command.empty() && command.front() == '-') command.erase(0, 1);
  // "localhost" names the whole directory, whose local node is /Local/Default (or the search
  // node /Search); "." and "/Local/Default" name that node itself.
  std::string target = args[i + 2];
  if (args[i] == "localhost") {
    bool inNode = false;
    for (const std::string node : {"/Local/Default", "/Search"}) {
      if (target.rfind(node + "/", 0) == 0) {
        target.erase(0, node.size());
        inNode = true;
        break;
      }
    }
    if (!inNode) return dsError(-14136, "eDSRecordNotFound");
  }
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 3, args.end());
  // Keys may carry the standard prefix ("dsAttrTypeStandard:UniqueID"); values never do.
  const auto keyCount = command == "read" ? rest.size() : std::min<std::size_t>(rest.size(), 1);
  for (std::size_t k = 0; k < keyCount; ++k)
    if (rest[k].rfind("dsAttrTypeStandard:", 0) == 0) rest[k].erase(0, 19);

  macsim::DirectoryStore store(paths);
  if (command == "list") return listRecords(store, target, rest);
  const auto record = macsim::parseRecordPath(target);
  if (command != "read" && command != "create" && command != "append" && command != "delete")
    return usage();
  if (!record) return dsError(-14136, "eDSRecordNotFound");

  if (command == "read") return readRecord(store, *record, rest);
  if (command == "create") {
    if (rest.empty()) return report(store.create(*record, std::nullopt, {}));
    const std::vector<std::string> values(rest.begin() + 1, rest.end());
    if (!writable(rest.front(), values)) return 1;
    return report(store.create(*record, rest.front(), values));
  }
  if (command == "append") {
    if (rest.size() < 2) return usage();
    const std::vector<std::string> values(rest.begin() + 1, rest.end());
    if (!writable(rest.front(), values)) return 1;
    return report(store.append(*record, rest.front(), values));
  }
  if (rest.empty()) return report(store.remove(*record, std::nullopt, {}));
  if (macsim::readOnlyAttribute(rest.front())) return writable(rest.front(), {}) ? 0 : 1;
  return report(store.remove(*record, rest.front(), {rest.begin() + 1, rest.end()}));
}
