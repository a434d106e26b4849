#include "macsim/sandbox/launchd/macsimctl.h"

#include <cstdlib>

namespace macsim::launchd {

namespace {

using foundation::Json;

std::string text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "-";
  return value.dump();
}

// BUNDLE PLIST | --login-item BUNDLE [--uid UID] | --launch-daemon PLIST (approve, disapprove)
std::optional<Json> registrationTarget(const std::vector<std::string>& rest, bool allowLoginItem) {
  if (rest.size() == 2 && rest[0] == "--launch-daemon") {
    if (allowLoginItem) return std::nullopt;
    return Json{{"kind", "launchDaemon"}, {"plist", rest[1]}};
  }
  if (rest.size() == 2 && rest[0] != "--login-item")
    return Json{{"kind", "daemon"}, {"bundle", rest[0]}, {"plist", rest[1]}};
  if (!allowLoginItem || rest.empty() || rest[0] != "--login-item") return std::nullopt;
  if (rest.size() == 2) return Json{{"kind", "loginItem"}, {"bundle", rest[1]}};
  if (rest.size() == 4 && rest[2] == "--uid" && !rest[3].empty() && rest[3].size() <= 10 &&
      rest[3].find_first_not_of("0123456789") == std::string::npos)
    return Json{{"kind", "loginItem"}, {"bundle", rest[1]}, {"uid", std::strtoull(rest[3].c_str(), nullptr, 10)}};
  return std::nullopt;
}

}  // namespace

const char* macsimctlUsage() {
  return "usage: macsimctl [--json] COMMAND\n"
         "  ping\n"
         "  register BUNDLE PLIST | register --login-item BUNDLE [--uid UID]\n"
         "  unregister [--wait] BUNDLE PLIST | unregister --login-item BUNDLE [--uid UID]\n"
         "  status BUNDLE PLIST | status --login-item BUNDLE [--uid UID]\n"
         "  approve BUNDLE PLIST | approve --launch-daemon /Library/LaunchDaemons/PLIST\n"
         "  disapprove BUNDLE PLIST | disapprove --launch-daemon /Library/LaunchDaemons/PLIST\n"
         "  registrations\n"
         "  grant-fda BUNDLE | revoke-fda BUNDLE | remove-fda BUNDLE | list-fda\n"
         "  policy [allow|cancel|wrong-password|dialog]\n"
         "  jobs";
}

MacsimctlCommand parseMacsimctl(const std::vector<std::string>& args) {
  MacsimctlCommand command;
  std::vector<std::string> words;
  for (const auto& arg : args) {
    if (arg == "--json") command.json = true;
    else words.push_back(arg);
  }
  if (words.empty()) {
    command.usageError = macsimctlUsage();
    return command;
  }
  command.subcommand = words[0];
  std::vector<std::string> rest(words.begin() + 1, words.end());
  const auto& sub = command.subcommand;
  // unregister --wait: answered once the daemon's job has ended.
  const bool wait = sub == "unregister" && !rest.empty() && rest[0] == "--wait";
  if (wait) rest.erase(rest.begin());
  if (sub == "ping" && rest.empty()) {
    command.request = Json{{"op", "ping"}};
  } else if (sub == "register" || sub == "unregister" || sub == "status" || sub == "approve" || sub == "disapprove") {
    if (auto target = registrationTarget(rest, sub != "approve" && sub != "disapprove" && !wait)) {
      (*target)["op"] = sub;
      if (wait) (*target)["wait"] = true;
      command.request = std::move(*target);
    }
  } else if (sub == "registrations" && rest.empty()) {
    command.request = Json{{"op", "registrations"}};
  } else if ((sub == "grant-fda" || sub == "revoke-fda" || sub == "remove-fda") && rest.size() == 1) {
    const char* op = sub == "grant-fda" ? "grantFullDiskAccess" : sub == "revoke-fda" ? "revokeFullDiskAccess" : "removeFullDiskAccess";
    command.request = Json{{"op", op}, {"path", rest[0]}};
  } else if (sub == "list-fda" && rest.empty()) {
    command.request = Json{{"op", "listFullDiskAccess"}};
  } else if (sub == "policy" && rest.empty()) {
    command.request = Json{{"op", "getPolicy"}};
  } else if (sub == "policy" && rest.size() == 1) {
    command.request = Json{{"op", "setPolicy"}, {"policy", rest[0]}};
  } else if (sub == "jobs" && rest.empty()) {
    command.request = Json{{"op", "jobs"}};
  }
  if (!command.request) command.usageError = macsimctlUsage();
  return command;
}

std::string macsimctlText(const MacsimctlCommand& command, const Json& response) {
  const auto& sub = command.subcommand;
  if (!response.value("ok", false)) {
    std::string line = "macsimctl: " + text(response.value("error", Json("failed")));
    if (response.contains("state")) line += " (state " + text(response["state"]) + ")";
    return line + "\n";
  }
  if (sub == "ping") return "pong (launchd pid " + text(response.value("pid", Json())) + ")\n";
  if (response.contains("state")) return text(response["state"]) + "\n";
  if (response.contains("policy")) return text(response["policy"]) + "\n";
  if (sub == "grant-fda" || sub == "revoke-fda" || sub == "remove-fda" || sub == "list-fda") {
    // The bundles with access, each with the identifier and team it is keyed to when it was
    // signed; entries switched off follow, marked.
    const Json entries = response.value("entries", Json::array());
    auto line = [](const Json& entry) {
      std::string out = text(entry.value("path", Json()));
      if (entry.contains("identifier"))
        out += "\t" + text(entry["identifier"]) + "\t" + (entry.contains("team") ? text(entry["team"]) : "-");
      return out;
    };
    std::string out;
    if (entries.empty())
      for (const auto& bundle : response.value("bundles", Json::array())) out += text(bundle) + "\n";
    for (const bool on : {true, false})
      for (const auto& entry : entries)
        if (entry.is_object() && entry.value("enabled", true) == on) out += line(entry) + (on ? "\n" : " (off)\n");
    return out;
  }
  if (sub == "registrations") {
    std::string out;
    for (const auto& r : response.value("registrations", Json::array())) {
      out += text(r.value("state", Json())) + "\t" + text(r.value("kind", Json())) + "\t" + text(r.value("bundle", Json()));
      if (r.contains("plist")) out += "\t" + text(r["plist"]);
      if (r.contains("uid")) out += "\tuid " + text(r["uid"]);
      out += "\n";
    }
    return out;
  }
  if (sub == "jobs") {
    std::string out = "ID\tSTATE\tPID\tLAST EXIT\tRUNS\tFULL DISK ACCESS\n";
    for (const auto& job : response.value("jobs", Json::array())) {
      out += text(job.value("id", Json())) + "\t" + text(job.value("state", Json())) + "\t" +
             text(job.value("pid", Json())) + "\t" + text(job.value("lastExitStatus", Json())) + "\t" +
             text(job.value("runs", Json())) + "\t" + (job.value("fullDiskAccess", false) ? "yes" : "no") + "\n";
    }
    return out;
  }
  return "";
}

}  // namespace macsim::launchd
