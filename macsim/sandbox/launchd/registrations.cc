#include "macsim/sandbox/launchd/registrations.h"

#include <algorithm>

#include "foundation/json.h"
#include "macsim/sandbox/launchd/paths.h"

namespace macsim::launchd {

namespace {

bool sameKey(const RegistrationKey& a, const RegistrationKey& b) {
  if (a.kind != b.kind || a.bundle != b.bundle) return false;
  return a.kind == Kind::Daemon ? a.plist == b.plist : a.user == b.user;
}

}  // namespace

const char* stateName(State state) {
  switch (state) {
    case State::NotRegistered: return "notRegistered";
    case State::Enabled: return "enabled";
    case State::RequiresApproval: return "requiresApproval";
    case State::NotFound: return "notFound";
  }
  return "notFound";
}

const char* kindName(Kind kind) { return kind == Kind::Daemon ? "daemon" : "loginItem"; }

std::optional<Kind> kindNamed(std::string_view name) {
  if (name == "daemon") return Kind::Daemon;
  if (name == "loginItem") return Kind::LoginItem;
  return std::nullopt;
}

bool validPlistName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool registerReportsPendingApproval(std::string_view productVersion) {
  return productVersion == "13" || productVersion.starts_with("13.");
}

State stateOf(const Registration& registration) {
  if (registration.key.kind == Kind::LoginItem || registration.approved) return State::Enabled;
  return State::RequiresApproval;
}

const Registration* RegistrationStore::find(const RegistrationKey& key) const {
  for (const auto& registration : registrations_)
    if (sameKey(registration.key, key)) return &registration;
  return nullptr;
}

State RegistrationStore::state(const RegistrationKey& key, bool itemPresent) const {
  if (const auto* registration = find(key)) return stateOf(*registration);
  return itemPresent ? State::NotRegistered : State::NotFound;
}

State RegistrationStore::add(const RegistrationKey& key, uid_t owner, std::optional<CodeIdentity> identity) {
  if (const auto* registration = find(key)) return stateOf(*registration);
  Registration registration;
  registration.key = key;
  registration.owner = owner;
  registration.approved = false;
  if (key.kind == Kind::Daemon) registration.identity = std::move(identity);
  registrations_.push_back(registration);
  return stateOf(registration);
}

bool RegistrationStore::remove(const RegistrationKey& key) {
  const auto it = std::find_if(registrations_.begin(), registrations_.end(),
                               [&](const Registration& r) { return sameKey(r.key, key); });
  if (it == registrations_.end()) return false;
  registrations_.erase(it);
  return true;
}

bool RegistrationStore::setApproved(const RegistrationKey& key, bool approved) {
  if (key.kind != Kind::Daemon) return false;
  for (auto& registration : registrations_) {
    if (!sameKey(registration.key, key)) continue;
    registration.approved = approved;
    return true;
  }
  return false;
}

std::string RegistrationStore::toJSON() const {
  foundation::Json list = foundation::Json::array();
  for (const auto& r : registrations_) {
    foundation::Json entry{{"kind", kindName(r.key.kind)}, {"bundle", r.key.bundle}, {"owner", r.owner}};
    if (r.key.kind == Kind::Daemon) {
      entry["plist"] = r.key.plist;
      entry["approved"] = r.approved;
      if (r.identity) {
        entry["identifier"] = r.identity->identifier;
        if (!r.identity->team.empty()) entry["team"] = r.identity->team;
      }
    } else {
      entry["user"] = r.key.user;
    }
    list.push_back(std::move(entry));
  }
  return foundation::jsonLine(foundation::Json{{"registrations", std::move(list)}}).value_or("");
}

std::optional<RegistrationStore> RegistrationStore::fromJSON(std::string_view text) {
  const auto object = foundation::parseObject(text);
  if (!object) return std::nullopt;
  const auto list = object->find("registrations");
  if (list == object->end() || !list->is_array()) return std::nullopt;
  auto uidMember = [](const foundation::Json& entry, const char* key) -> std::optional<uid_t> {
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_number_unsigned()) return std::nullopt;
    const auto value = it->get<std::uint64_t>();
    if (value > 0xFFFFFFFEu) return std::nullopt;
    return static_cast<uid_t>(value);
  };
  RegistrationStore store;
  for (const auto& entry : *list) {
    const auto kind = kindNamed(foundation::stringMember(entry, "kind").value_or(""));
    const auto bundle = foundation::stringMember(entry, "bundle");
    const auto owner = uidMember(entry, "owner");
    if (!kind || !bundle || !owner || normalizeAbsolute(*bundle) != *bundle) return std::nullopt;
    Registration registration;
    registration.key.kind = *kind;
    registration.key.bundle = *bundle;
    registration.owner = *owner;
    if (*kind == Kind::Daemon) {
      const auto plist = foundation::stringMember(entry, "plist");
      const auto approved = foundation::boolMember(entry, "approved");
      if (!plist || !validPlistName(*plist) || !approved) return std::nullopt;
      registration.key.plist = *plist;
      registration.approved = *approved;
      const auto identifier = foundation::stringMember(entry, "identifier");
      const auto team = foundation::stringMember(entry, "team");
      if (team && !identifier) return std::nullopt;
      if (identifier) {
        if (!validIdentifier(*identifier) || (team && !validTeam(*team))) return std::nullopt;
        registration.identity = CodeIdentity{*identifier, team.value_or("")};
      }
    } else {
      const auto user = uidMember(entry, "user");
      if (!user) return std::nullopt;
      registration.key.user = *user;
    }
    if (store.find(registration.key)) continue;
    store.registrations_.push_back(std::move(registration));
  }
  return store;
}

}  // namespace macsim::launchd
