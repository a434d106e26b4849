#include "macsim/sandbox/launchd/launchctl.h"

namespace macsim::launchd {

namespace {

using foundation::Json;

// Exit statuses as launchctl reports the errors: errno values, and 113 for an unknown service.
constexpr int notPermitted = 1;
constexpr int noSuchProcess = 3;
constexpr int inputOutput = 5;
constexpr int invalidArgument = 22;
constexpr int unknownService = 113;

std::string jsonText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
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
      "Usage: launchctl print system/LABEL | gui/UID/LABEL\n"
      "       launchctl bootout system/LABEL | gui/UID/LABEL\n"
      "       launchctl bootstrap system | gui/UID PLIST\n"
      "       launchctl kickstart [-k] system/LABEL | gui/UID/LABEL";
  if (args.empty()) {
    command.usageError = usage;
    return command;
  }
  command.subcommand = args[0];
  auto target = [&](const std::string& text, const char* op) {
    const auto parsed = parseServiceTarget(text);
    if (!parsed) {
      command.usageError = "Unrecognized target specifier.\n" + std::string(usage);
      return;
    }
    command.request = Json{{"op", op}, {"domain", parsed->domain}, {"label", parsed->label}};
  };
  if ((command.subcommand == "print" || command.subcommand == "bootout") && args.size() == 2) {
    target(args[1], command.subcommand.c_str());
  } else if (command.subcommand == "kickstart" && (args.size() == 2 || (args.size() == 3 && args[1] == "-k"))) {
    target(args.back(), "kickstart");
    if (command.request) (*command.request)["kill"] = args.size() == 3;
  } else if (command.subcommand == "bootstrap" && args.size() == 3 && validDomain(args[1])) {
    command.request = Json{{"op", "bootstrap"}, {"domain", args[1]}, {"path", args[2]}};
  } else {
    command.usageError = usage;
  }
  return command;
}

LaunchctlOutcome launchctlOutcome(const LaunchctlCommand& command, const Json& response) {
  LaunchctlOutcome outcome;
  const bool ok = response.value("ok", false);
  const std::string code = response.contains("code") && response["code"].is_string() ? response["code"].get<std::string>() : "";
  const std::string message = response.contains("error") && response["error"].is_string() ? response["error"].get<std::string>() : "";
  const auto& sub = command.subcommand;
  if (ok) {
    if (sub == "print" && response.contains("job")) outcome.output = describe(response["job"]);
    return outcome;
  }
  if (code == "no_such_service") {
    outcome.status = unknownService;
    outcome.error = message + "\n";
    return outcome;
  }
  const std::string prefix = sub == "bootout" ? "Boot-out failed: " : sub == "bootstrap" ? "Bootstrap failed: " : "";
  if (code == "not_permitted") {
    outcome.status = notPermitted;
    outcome.error = prefix + std::to_string(notPermitted) + ": Operation not permitted\n";
  } else if (code == "no_such_process") {
    outcome.status = noSuchProcess;
    outcome.error = prefix + std::to_string(noSuchProcess) + ": No such process\n";
  } else if (code == "io_error" || code == "already_loaded") {
    outcome.status = inputOutput;
    outcome.error = prefix + std::to_string(inputOutput) + ": Input/output error\n";
  } else {
    outcome.status = invalidArgument;
    outcome.error = prefix + (message.empty() ? "Invalid argument" : message) + "\n";
  }
  return outcome;
}

}  // namespace macsim::launchd
