// The launchd job keys this service understands, decoded from a job's property list.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "macsim/bundle/plist.h"

namespace macsim::launchd {

using bundle::PlistValue;

enum class KeepAlive {
  Never,
  Always,
  AfterSuccess,  // KeepAlive { SuccessfulExit = true }: restart after exit status 0
  AfterFailure,  // KeepAlive { SuccessfulExit = false }: restart after any other end
};

struct JobDefinition {
  std::string label;
  std::optional<std::string> program;        // Program
  std::optional<std::string> bundleProgram;  // BundleProgram, relative to the bundle
  std::vector<std::string> programArguments;
  bool runAtLoad = false;
  KeepAlive keepAlive = KeepAlive::Never;
  int throttleInterval = 10;  // seconds between two starts, as written (see schedule.h)
  int exitTimeOut = 20;       // seconds from SIGTERM to SIGKILL when stopping
  std::optional<std::string> standardOutPath;
  std::optional<std::string> standardErrorPath;
  std::optional<std::string> workingDirectory;
  std::map<std::string, std::string> environmentVariables;
  mode_t umask = 022;
  std::vector<std::string> queueDirectories;
};

// The job a property list defines. Unknown keys are ignored; known keys of the wrong type, a
// missing Label, no program at all, relative paths where absolute ones are needed, or a
// BundleProgram that leaves the bundle are failures (named by key, never quoting values).
foundation::Result<JobDefinition> decodeJob(const PlistValue& plist);

// bundle::parsePlist and decodeJob in one.
foundation::Result<JobDefinition> decodeJobPlist(std::string_view xml);

struct ProgramLine {
  std::string path;               // what is executed
  std::vector<std::string> argv;  // argv[0] included
};

// The program and arguments of `job`; `bundle` is the registering bundle for BundleProgram,
// absent for jobs defined outside a bundle. Absent when the job names no usable program.
std::optional<ProgramLine> programLine(const JobDefinition& job,
                                       const std::optional<std::string>& bundle);

}  // namespace macsim::launchd
