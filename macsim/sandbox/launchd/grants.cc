#include "macsim/sandbox/launchd/grants.h"

#include <algorithm>

#include "macsim/sandbox/launchd/paths.h"

namespace macsim::launchd {

void GrantList::grant(const std::string& path) {
  for (auto& entry : entries_) {
    if (entry.path == path) {
      entry.enabled = true;
      return;
    }
  }
  entries_.push_back({path, true});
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
  for (const auto& entry : entries_) entries.push_back({{"path", entry.path}, {"enabled", entry.enabled}});
  return foundation::Json{{"bundles", granted()}, {"entries", std::move(entries)}};
}

std::string GrantList::toJSON() const {
  foundation::Json entries = foundation::Json::array();
  for (const auto& entry : entries_) entries.push_back({{"path", entry.path}, {"enabled", entry.enabled}});
  return foundation::jsonLine(foundation::Json{{"entries", std::move(entries)}}).value_or("");
}

std::optional<GrantList> GrantList::fromJSON(std::string_view text) {
  const auto object = foundation::parseObject(text);
  if (!object) return std::nullopt;
  GrantList list;
  auto add = [&](const foundation::Json& pathValue, bool enabled) {
    const auto path = pathValue.is_string() ? normalizeAbsolute(pathValue.get<std::string>()) : std::nullopt;
    if (!path || *path == "/") return;
    if (std::any_of(list.entries_.begin(), list.entries_.end(), [&](const GrantEntry& e) { return e.path == *path; }))
      return;
    list.entries_.push_back({*path, enabled});
  };
  if (const auto entries = object->find("entries"); entries != object->end()) {
    if (!entries->is_array()) return std::nullopt;
    for (const auto& entry : *entries) {
      if (!entry.is_object()) return std::nullopt;
      const auto enabled = foundation::boolMember(entry, "enabled");
      const auto path = entry.find("path");
      if (!enabled || path == entry.end()) return std::nullopt;
      add(*path, *enabled);
    }
    return list;
  }
  const auto bundles = object->find("bundles");
  if (bundles == object->end() || !bundles->is_array()) return std::nullopt;
  for (const auto& bundle : *bundles) add(bundle, true);
  return list;
}

}  // namespace macsim::launchd
