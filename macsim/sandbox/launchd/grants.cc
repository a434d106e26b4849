#include "macsim/sandbox/launchd/grants.h"

#include <algorithm>

#include "macsim/sandbox/launchd/paths.h"

namespace macsim::launchd {

namespace {

foundation::Json entryJson(const GrantEntry& entry) {
  foundation::Json json{{"path", entry.path}, {"enabled", entry.enabled}};
  if (entry.identity) {
    json["identifier"] = entry.identity->identifier;
    if (!entry.identity->team.empty()) json["team"] = entry.identity->team;
  }
  return json;
}

}  // namespace

void GrantList::grant(const std::string& path, std::optional<CodeIdentity> identity) {
  for (auto& entry : entries_) {
    if (entry.path == path) {
      entry.enabled = true;
      entry.identity = std::move(identity);
      return;
    }
  }
  entries_.push_back({path, true, std::move(identity)});
}

bool GrantList::revoke(const std::string& path) {
  for (auto& entry : entries_) {
    if (entry.path == path) {
      entry.enabled = false;
      return true;
    }
  }
  return false;
}

bool GrantList::remove(const std::string& path) {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const GrantEntry& e) { return e.path == path; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::vector<std::string> GrantList::granted() const {
  std::vector<std::string> paths;
  for (const auto& entry : entries_)
    if (entry.enabled) paths.push_back(entry.path);
  return paths;
}

foundation::Json GrantList::describe() const {
  foundation::Json entries = foundation::Json::array();
  for (const auto& entry : entries_) entries.push_back(entryJson(entry));
  return foundation::Json{{"bundles", granted()}, {"entries", std::move(entries)}};
}

std::string GrantList::toJSON() const {
  foundation::Json entries = foundation::Json::array();
  for (const auto& entry : entries_) entries.push_back(entryJson(entry));
  return foundation::jsonLine(foundation::Json{{"entries", std::move(entries)}}).value_or("");
}

std::optional<GrantList> GrantList::fromJSON(std::string_view text) {
  const auto object = foundation::parseObject(text);
  if (!object) return std::nullopt;
  GrantList list;
  auto add = [&](const foundation::Json& pathValue, bool enabled, std::optional<CodeIdentity> identity) {
    const auto path = pathValue.is_string() ? normalizeAbsolute(pathValue.get<std::string>()) : std::nullopt;
    if (!path || *path == "/") return;
    if (std::any_of(list.entries_.begin(), list.entries_.end(), [&](const GrantEntry& e) { return e.path == *path; }))
      return;
    list.entries_.push_back({*path, enabled, std::move(identity)});
  };
  if (const auto entries = object->find("entries"); entries != object->end()) {
    if (!entries->is_array()) return std::nullopt;
    for (const auto& entry : *entries) {
      if (!entry.is_object()) return std::nullopt;
      const auto enabled = foundation::boolMember(entry, "enabled");
      const auto path = entry.find("path");
      if (!enabled || path == entry.end()) return std::nullopt;
      const auto identifier = foundation::stringMember(entry, "identifier");
      const auto team = foundation::stringMember(entry, "team");
      if ((team && !identifier) || (identifier && !validIdentifier(*identifier)) || (team && !validTeam(*team)))
        return std::nullopt;
      add(*path, *enabled, identifier ? std::optional(CodeIdentity{*identifier, team.value_or("")}) : std::nullopt);
    }
    return list;
  }
  const auto bundles = object->find("bundles");
  if (bundles == object->end() || !bundles->is_array()) return std::nullopt;
  for (const auto& bundle : *bundles) add(bundle, true, std::nullopt);
  return list;
}

}  // namespace macsim::launchd
