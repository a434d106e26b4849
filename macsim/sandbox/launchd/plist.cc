#include "macsim/sandbox/launchd/plist.h"

#include <pugixml.hpp>

#include <cerrno>
#include <cstdlib>

namespace macsim::launchd {

namespace {

constexpr int maxDepth = 64;

std::optional<std::int64_t> decimal(std::string_view text) {
  std::string copy(text);
  // Surrounding white space is allowed in <integer>, nothing else.
  const auto first = copy.find_first_not_of(" \t\r\n");
  const auto last = copy.find_last_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  copy = copy.substr(first, last - first + 1);
  if (copy.empty() || copy.find_first_not_of("+-0123456789") != std::string::npos) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(copy.c_str(), &end, 10);
  if (errno != 0 || end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

bool convert(const pugi::xml_node& node, int depth, PlistValue& out, std::string& error) {
  if (depth > maxDepth) {
    error = "property list nested too deeply";
    return false;
  }
  const std::string_view name = node.name();
  if (name == "string" || name == "date" || name == "data") {
    out.type = name == "string" ? PlistValue::Type::String
               : name == "date" ? PlistValue::Type::Date
                                : PlistValue::Type::Data;
    out.text = node.child_value();
    return true;
  }
  if (name == "integer") {
    const auto value = decimal(node.child_value());
    if (!value) {
      error = "an <integer> that is no decimal number";
      return false;
    }
    out.type = PlistValue::Type::Integer;
    out.integer = *value;
    return true;
  }
  if (name == "real") {
    const std::string text = node.child_value();
    char* end = nullptr;
    out.real = std::strtod(text.c_str(), &end);
    if (text.empty() || end == text.c_str()) {
      error = "a <real> that is no number";
      return false;
    }
    out.type = PlistValue::Type::Real;
    return true;
  }
  if (name == "true" || name == "false") {
    out.type = PlistValue::Type::Boolean;
    out.boolean = name == "true";
    return true;
  }
  if (name == "array") {
    out.type = PlistValue::Type::Array;
    for (const auto& child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      PlistValue item;
      if (!convert(child, depth + 1, item, error)) return false;
      out.items.push_back(std::move(item));
    }
    return true;
  }
  if (name == "dict") {
    out.type = PlistValue::Type::Dict;
    std::optional<std::string> key;
    for (const auto& child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      if (!key) {
        if (std::string_view(child.name()) != "key") {
          error = "a <dict> holds a value where a <key> belongs";
          return false;
        }
        key = child.child_value();
        continue;
      }
      PlistValue item;
      if (!convert(child, depth + 1, item, error)) return false;
      // A repeated key: the later value wins, as property list readers do.
      bool replaced = false;
      for (std::size_t i = 0; i < out.keys.size(); ++i) {
        if (out.keys[i] == *key) {
          out.items[i] = std::move(item);
          replaced = true;
          break;
        }
      }
      if (!replaced) {
        out.keys.push_back(*key);
        out.items.push_back(std::move(item));
      }
      key.reset();
    }
    if (key) {
      error = "a <key> in a <dict> has no value";
      return false;
    }
    return true;
  }
  error = "an element that is no property list value";
  return false;
}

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

const PlistValue* PlistValue::find(std::string_view key) const {
  if (type != Type::Dict) return nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return &items[i];
  return nullptr;
}

foundation::Result<PlistValue> parsePlist(std::string_view xml) {
  using foundation::fail;
  pugi::xml_document document;
  const auto parsed = document.load_buffer(xml.data(), xml.size(), pugi::parse_default);
  // pugixml's own description names no content, only the kind of fault.
  if (!parsed) return fail(std::string("not a property list: ") + parsed.description());
  const auto root = document.document_element();
  if (std::string_view(root.name()) != "plist") return fail("not a property list: no <plist> element");
  pugi::xml_node top;
  for (const auto& child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    if (top) return fail("<plist> holds more than one value");
    top = child;
  }
  if (!top) return fail("<plist> is empty");
  PlistValue value;
  std::string error;
  if (!convert(top, 0, value, error)) return fail(error);
  return value;
}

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
  auto parsed = parsePlist(xml);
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
