#include "macsim/sandbox/launchd/launchctl.h"

namespace macsim::launchd {

namespace {

using foundation::Json;

// Exit statuses as launchctl reports the errors: errno values, and 113 for an unknown service.
constexpr int notPermitted = 1;
constexpr int noSuchFile = 2;
constexpr int noSuchProcess = 3;
constexpr int inputOutput = 5;
constexpr int invalidArgument = 22;
constexpr int unknownService = 113;
constexpr const char* richerErrors = "Try re-running the command as root for richer errors.\n";

std::string jsonText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

std::string member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string describe(const Json& job) {
  std::string text = jsonText(job.value("id", Json())) + " = {\n";
  auto line = [&](const char* name, const Json& value) {
    text += "\t" + std::string(name) + " = " + jsonText(value) + "\n";
  };
  const bool running = job.value("state", "") == "running";
  line("active count", running ? 1 : 0);
  line("path", job.value("plist", Json()));
  line("state", job.value("state", Json()));
  if (job.contains("bundle")) line("parent bundle", job["bundle"]);
  line("program", job.value("program", Json()));
  text += "\targuments = {\n";
  if (const auto it = job.find("arguments"); it != job.end() && it->is_array())
    for (const auto& argument : *it) text += "\t\t" + jsonText(argument) + "\n";
  text += "\t}\n";
  line("runs", job.value("runs", 0));
  if (running) line("pid", job.value("pid", Json()));
  const auto last = job.value("lastExitStatus", Json());
  line("last exit code", last.is_null() ? Json("(never exited)") : last);
  line("full disk access", job.value("fullDiskAccess", false) ? "granted" : "not granted");
  text += "}\n";
  return text;
}

bool validDomain(const std::string& text) {
  if (text == "system") return true;
  const std::string uid = text.starts_with("gui/") ? text.substr(4) : "";
  return !uid.empty() && uid.size() <= 10 && uid.find_first_not_of("0123456789") == std::string::npos;
}

// The errno-style number and text of a refusal's code.
struct Errno {
  int number;
  const char* text;
};
Errno errnoOf(const std::string& code) {
  if (code == "not_permitted") return {notPermitted, "Operation not permitted"};
  if (code == "no_such_file") return {noSuchFile, "No such file or directory"};
  if (code == "no_such_process") return {noSuchProcess, "No such process"};
  if (code == "io_error" || code == "already_loaded" || code == "too_many_jobs") return {inputOutput, "Input/output error"};
  return {invalidArgument, "Invalid argument"};
}

}  // namespace

std::optional<ServiceTarget> parseServiceTarget(const std::string& text) {
  if (text.starts_with("system/")) {
    const std::string label = text.substr(7);
    if (label.empty() || label.find('/') != std::string::npos) return std::nullopt;
    return ServiceTarget{"system", label};
  }
  if (text.starts_with("gui/")) {
    const auto slash = text.find('/', 4);
    if (slash == std::string::npos) return std::nullopt;
    const std::string uid = text.substr(4, slash - 4);
    const std::string label = text.substr(slash + 1);
    if (uid.empty() || uid.size() > 10 || uid.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    if (label.empty() || label.find('/') != std::string::npos) return std::nullopt;
    return ServiceTarget{"gui/" + uid, label};
  }
  return std::nullopt;
}

LaunchctlCommand parseLaunchctl(const std::vector<std::string>& args) {
  LaunchctlCommand command;
  const char* usage =
      "Usage: launchctl print <service-target>\n"
      "       launchctl bootout <domain-target> [service-path ...] | <service-target>\n"
      "       launchctl bootstrap <domain-target> service-path [service-path ...]\n"
      "       launchctl kickstart [-k] <service-target>\n"
      "<service-target> takes a form of <domain-target>/<service-id>; <domain-target> is system or gui/<uid>.";
  if (args.empty()) {
    command.usageError = usage;
    return command;
  }
  command.subcommand = args[0];
  const auto& sub = command.subcommand;
  auto target = [&](const std::string& text, const char* op) -> std::optional<Json> {
    const auto parsed = parseServiceTarget(text);
    if (!parsed) {
      command.usageError = "Unrecognized target specifier.\n" + std::string(usage);
      return std::nullopt;
    }
    return Json{{"op", op}, {"domain", parsed->domain}, {"label", parsed->label}};
  };
  auto paths = [&](const char* op) {
    for (std::size_t i = 2; i < args.size(); ++i)
      command.requests.push_back(Json{{"op", op}, {"domain", args[1]}, {"path", args[i]}});
  };
  if (sub == "print" && args.size() == 2) {
    if (auto request = target(args[1], "print")) command.requests.push_back(*request);
  } else if (sub == "bootout" && args.size() == 2) {
    if (auto request = target(args[1], "bootout")) command.requests.push_back(*request);
  } else if (sub == "bootout" && args.size() >= 3 && validDomain(args[1])) {
    paths("bootout");
  } else if (sub == "kickstart" && (args.size() == 2 || (args.size() == 3 && args[1] == "-k"))) {
    if (auto request = target(args.back(), "kickstart")) {
      (*request)["kill"] = args.size() == 3;
      command.requests.push_back(*request);
    }
  } else if (sub == "bootstrap" && args.size() >= 3 && validDomain(args[1])) {
    paths("bootstrap");
  } else if (command.usageError.empty()) {
    command.usageError = usage;
  }
  if (!command.requests.empty()) command.usageError.clear();
  return command;
}

LaunchctlOutcome launchctlOutcome(const LaunchctlCommand& command, const std::vector<Json>& responses, bool root) {
  LaunchctlOutcome outcome;
  const auto& sub = command.subcommand;
  const std::string prefix = sub == "bootout" ? "Boot-out failed: " : "Bootstrap failed: ";
  // One refusal of one request, as launchctl words it.
  auto single = [&](const Json& response) {
    const std::string code = member(response, "code");
    const std::string message = member(response, "error");
    if (code == "no_such_service") {
      outcome.status = unknownService;
      outcome.error = message + "\n";
      return;
    }
    const Errno e = errnoOf(code);
    outcome.status = e.number;
    if (e.number == invalidArgument) {
      outcome.error = (message.empty() ? e.text : message) + "\n";
    } else if (sub == "kickstart") {
      const Json& request = command.requests.empty() ? Json() : command.requests[0];
      outcome.error = "Could not kickstart service \"" + member(request, "label") + "\": " + std::to_string(e.number) +
                      ": " + e.text + "\n";
    } else {
      outcome.error = prefix + std::to_string(e.number) + ": " + e.text + "\n";
    }
    if (e.number == inputOutput && !root) outcome.error += richerErrors;
  };

  std::vector<std::pair<std::string, std::string>> failed;  // path, text
  const Json* refusal = nullptr;
  for (std::size_t i = 0; i < responses.size(); ++i) {
    const Json& response = responses[i];
    if (response.value("ok", false)) {
      if (sub == "print" && response.contains("job")) outcome.output += describe(response["job"]);
      continue;
    }
    if (!refusal) refusal = &response;
    const std::string path = i < command.requests.size() ? member(command.requests[i], "path") : "";
    if (const auto it = response.find("failures"); it != response.end() && it->is_array()) {
      for (const auto& f : *it)
        failed.emplace_back(member(f, "path"), errnoOf(member(f, "code")).text);
    } else {
      failed.emplace_back(path, errnoOf(member(response, "code")).text);
    }
  }
  if (!refusal) return outcome;
  // Several plists (paths, or a directory's): each problem, then one summary.
  const bool several = command.requests.size() > 1 || failed.size() > 1 || refusal->contains("failures");
  if (!several || member(*refusal, "code") == "not_permitted") {
    single(*refusal);
    return outcome;
  }
  for (const auto& [path, text] : failed) outcome.error += path + ": " + text + "\n";
  outcome.status = inputOutput;
  outcome.error += prefix + std::to_string(inputOutput) + ": Input/output error\n";
  if (!root) outcome.error += richerErrors;
  return outcome;
}

}  // namespace macsim::launchd
