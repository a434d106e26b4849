// Property lists in their XML form, decoded into plain values, and the launchd job keys this
// service understands.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace macsim::launchd {

struct PlistValue {
  enum class Type { String, Integer, Real, Boolean, Date, Data, Array, Dict };
  Type type = Type::String;
  std::string text;  // String, Date, Data (as written)
  std::int64_t integer = 0;
  double real = 0;
  bool boolean = false;
  std::vector<PlistValue> items;  // Array; Dict values, in the order of `keys`
  std::vector<std::string> keys;  // Dict

  // The value under `key` of a Dict; null when absent or when this is no Dict.
  const PlistValue* find(std::string_view key) const;
};

// The top-level value of an XML property list. A failure says what is wrong in words of the
// format only, never with text taken from the file: the file may be one the requester could
// not read.
foundation::Result<PlistValue> parsePlist(std::string_view xml);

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

// parsePlist and decodeJob in one.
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
