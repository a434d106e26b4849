#include "macsim/settings/service.h"

#include "macsim/client/client.h"

namespace macsim::settings {

namespace {

using foundation::fail;
using foundation::Json;

// Quick requests: the service answers them at once.
constexpr int listTimeoutMs = 3000;

Json daemonRequest(const std::string& op, const Registration& registration) {
  const char* kind = registration.kind == "launchDaemon" ? "launchDaemon" : "daemon";
  return Json{{"op", op}, {"kind", kind}, {"bundle", registration.bundle}, {"plist", registration.plist.value_or("")}};
}

// An administrator's approval can take as long as the person at the dialog takes.
Outcome approved(Json request, const std::string& prompt, const std::string& display) {
  request["prompt"] = prompt;
  if (!display.empty()) request["display"] = display;
  return outcomeOf(client::request(request));
}

}  // namespace

foundation::Result<std::vector<Registration>> decodeRegistrations(const Json& answer) {
  if (foundation::boolMember(answer, "ok") != true)
    return fail(foundation::stringMember(answer, "error").value_or("the service refused the request"));
  const auto it = answer.find("registrations");
  if (it == answer.end() || !it->is_array()) return fail("the answer has no registrations");
  std::vector<Registration> out;
  for (const auto& item : *it) {
    if (!item.is_object()) continue;
    Registration r;
    const auto kind = foundation::stringMember(item, "kind");
    const auto bundle = foundation::stringMember(item, "bundle");
    const auto state = foundation::stringMember(item, "state");
    if (!kind || !bundle || !state) continue;
    r.kind = *kind;
    r.bundle = *bundle;
    r.state = *state;
    r.plist = foundation::stringMember(item, "plist");
    r.label = foundation::stringMember(item, "label").value_or("");
    if ((r.kind == "daemon" || r.kind == "launchDaemon") && !r.plist) continue;
    out.push_back(std::move(r));
  }
  return out;
}

foundation::Result<std::vector<AccessEntry>> decodeAccessEntries(const Json& answer) {
  if (foundation::boolMember(answer, "ok") != true)
    return fail(foundation::stringMember(answer, "error").value_or("the service refused the request"));
  std::vector<AccessEntry> out;
  if (const auto entries = answer.find("entries"); entries != answer.end() && entries->is_array()) {
    for (const auto& item : *entries) {
      if (!item.is_object()) continue;
      const auto path = foundation::stringMember(item, "path");
      const auto enabled = foundation::boolMember(item, "enabled");
      if (path && enabled) out.push_back({*path, *enabled});
    }
    return out;
  }
  const auto bundles = answer.find("bundles");
  if (bundles == answer.end() || !bundles->is_array()) return fail("the answer has no entries");
  for (const auto& path : *bundles)
    if (path.is_string()) out.push_back({path.get<std::string>(), true});
  return out;
}

Outcome outcomeOf(const foundation::Result<Json>& answer) {
  if (!answer.ok()) return Outcome::failed(answer.error());
  if (foundation::boolMember(*answer, "ok") == true) return Outcome::done();
  if (foundation::boolMember(*answer, "canceled") == true) return Outcome::canceled();
  return Outcome::failed(foundation::stringMember(*answer, "error").value_or("The change was refused."));
}

foundation::Result<std::vector<Registration>> RootServiceSettings::registrations() {
  auto answer = client::request(Json{{"op", "registrations"}}, listTimeoutMs);
  if (!answer.ok()) return fail(answer.error());
  return decodeRegistrations(*answer);
}

Outcome RootServiceSettings::approve(const Registration& registration, const std::string& prompt,
                                     const std::string& display) {
  return approved(daemonRequest("approve", registration), prompt, display);
}

Outcome RootServiceSettings::disapprove(const Registration& registration) {
  return outcomeOf(client::request(daemonRequest("disapprove", registration), listTimeoutMs));
}

foundation::Result<std::vector<AccessEntry>> RootServiceSettings::fullDiskAccess() {
  auto answer = client::request(Json{{"op", "listFullDiskAccess"}}, listTimeoutMs);
  if (!answer.ok()) return fail(answer.error());
  return decodeAccessEntries(*answer);
}

Outcome RootServiceSettings::grant(const std::string& path, const std::string& prompt, const std::string& display) {
  return approved(Json{{"op", "grantFullDiskAccess"}, {"path", path}}, prompt, display);
}

Outcome RootServiceSettings::revoke(const std::string& path, const std::string& prompt, const std::string& display) {
  return approved(Json{{"op", "revokeFullDiskAccess"}, {"path", path}}, prompt, display);
}

Outcome RootServiceSettings::remove(const std::string& path, const std::string& prompt, const std::string& display) {
  return approved(Json{{"op", "removeFullDiskAccess"}, {"path", path}}, prompt, display);
}

}  // namespace macsim::settings
