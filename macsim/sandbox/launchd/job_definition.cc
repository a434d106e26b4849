#include "macsim/sandbox/launchd/job_definition.h"

#include <cstdlib>

namespace macsim::launchd {

namespace {

bool absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// A relative path that stays inside the directory it is joined to.
bool staysInside(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = path.find('/', start);
    const auto piece = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (piece == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace

foundation::Result<JobDefinition> decodeJob(const PlistValue& plist) {
  auto fail = [](std::string text) -> foundation::Result<JobDefinition> { return foundation::fail(std::move(text)); };
  using Type = PlistValue::Type;
  if (plist.type != Type::Dict) return fail("the property list is no dictionary");

  JobDefinition job;
  auto string = [&](const char* key, std::optional<std::string>& into) {
    const auto* value = plist.find(key);
    if (!value) return true;
    if (value->type != Type::String) return false;
    into = value->text;
    return true;
  };
  auto boolean = [&](const char* key, bool& into) {
    const auto* value = plist.find(key);
    if (!value) return true;
    if (value->type != Type::Boolean) return false;
    into = value->boolean;
    return true;
  };
  auto seconds = [&](const char* key, int& into) {
    const auto* value = plist.find(key);
    if (!value) return true;
    if (value->type != Type::Integer || value->integer < 0 || value->integer > 86400) return false;
    into = static_cast<int>(value->integer);
    return true;
  };
  auto strings = [&](const char* key, std::vector<std::string>& into) {
    const auto* value = plist.find(key);
    if (!value) return true;
    if (value->type != Type::Array) return false;
    for (const auto& item : value->items) {
      if (item.type != Type::String) return false;
      into.push_back(item.text);
    }
    return true;
  };

  std::optional<std::string> label;
  if (!string("Label", label)) return fail("Label is no string");
  if (!label || label->empty()) return fail("the job has no Label");
  job.label = *label;
  if (job.label.find('/') != std::string::npos) return fail("the Label contains \"/\"");

  if (!string("Program", job.program)) return fail("Program is no string");
  if (!string("BundleProgram", job.bundleProgram)) return fail("BundleProgram is no string");
  if (!strings("ProgramArguments", job.programArguments))
    return fail("ProgramArguments is no array of strings");
  if (!job.program && !job.bundleProgram && job.programArguments.empty())
    return fail("the job names no program (Program, BundleProgram or ProgramArguments)");
  if (job.program && !absolute(*job.program)) return fail("Program is no absolute path");
  if (job.bundleProgram && !staysInside(*job.bundleProgram))
    return fail("BundleProgram must be a path inside the bundle");
  if (!job.program && !job.bundleProgram && !absolute(job.programArguments[0]))
    return fail("ProgramArguments[0] is no absolute path");

  if (!boolean("RunAtLoad", job.runAtLoad)) return fail("RunAtLoad is no boolean");
  if (const auto* keepAlive = plist.find("KeepAlive")) {
    if (keepAlive->type == Type::Boolean) {
      job.keepAlive = keepAlive->boolean ? KeepAlive::Always : KeepAlive::Never;
    } else if (keepAlive->type == Type::Dict) {
      const auto* successful = keepAlive->find("SuccessfulExit");
      if (successful && successful->type != Type::Boolean)
        return fail("KeepAlive.SuccessfulExit is no boolean");
      // Other conditions (paths, network state) are not simulated; they never restart the job.
      if (successful) job.keepAlive = successful->boolean ? KeepAlive::AfterSuccess : KeepAlive::AfterFailure;
    } else {
      return fail("KeepAlive is neither boolean nor dictionary");
    }
  }
  if (!seconds("ThrottleInterval", job.throttleInterval))
    return fail("ThrottleInterval is no integer from 0 to 86400");
  if (!seconds("ExitTimeOut", job.exitTimeOut)) return fail("ExitTimeOut is no integer from 0 to 86400");

  if (!string("StandardOutPath", job.standardOutPath)) return fail("StandardOutPath is no string");
  if (!string("StandardErrorPath", job.standardErrorPath)) return fail("StandardErrorPath is no string");
  if (!string("WorkingDirectory", job.workingDirectory)) return fail("WorkingDirectory is no string");
  for (const auto* path : {&job.standardOutPath, &job.standardErrorPath, &job.workingDirectory})
    if (*path && !absolute(**path)) return fail("paths of a job must be absolute");

  if (const auto* environment = plist.find("EnvironmentVariables")) {
    if (environment->type != Type::Dict) return fail("EnvironmentVariables is no dictionary");
    for (std::size_t i = 0; i < environment->keys.size(); ++i) {
      const auto& key = environment->keys[i];
      if (environment->items[i].type != Type::String) return fail("EnvironmentVariables holds a value that is no string");
      if (key.empty() || key.find('=') != std::string::npos)
        return fail("EnvironmentVariables holds a name that is empty or has \"=\"");
      job.environmentVariables[key] = environment->items[i].text;
    }
  }
  if (const auto* umask = plist.find("Umask")) {
    std::optional<std::int64_t> bits;
    if (umask->type == Type::Integer) {
      bits = umask->integer;
    } else if (umask->type == Type::String && !umask->text.empty() &&
               umask->text.find_first_not_of("01234567") == std::string::npos && umask->text.size() <= 4) {
      bits = std::strtol(umask->text.c_str(), nullptr, 8);
    }
    if (!bits || *bits < 0 || *bits > 0777) return fail("Umask is no permission mask");
    job.umask = static_cast<mode_t>(*bits);
  }
  if (!strings("QueueDirectories", job.queueDirectories))
    return fail("QueueDirectories is no array of strings");
  for (const auto& directory : job.queueDirectories)
    if (!absolute(directory)) return fail("QueueDirectories must be absolute paths");

  return job;
}

foundation::Result<JobDefinition> decodeJobPlist(std::string_view xml) {
  auto parsed = bundle::parsePlist(xml);
  if (!parsed) return foundation::fail(parsed.error());
  return decodeJob(*parsed);
}

std::optional<ProgramLine> programLine(const JobDefinition& job,
                                       const std::optional<std::string>& bundle) {
  ProgramLine line;
  if (job.bundleProgram) {
    if (!bundle) return std::nullopt;
    line.path = *bundle + "/" + *job.bundleProgram;
  } else if (job.program) {
    line.path = *job.program;
  } else if (!job.programArguments.empty()) {
    line.path = job.programArguments[0];
  } else {
    return std::nullopt;
  }
  line.argv = job.programArguments.empty() ? std::vector<std::string>{line.path} : job.programArguments;
  return line;
}

}  // namespace macsim::launchd
