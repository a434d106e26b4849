#include "menubar-app/pairing/model/privileged.h"

#include <re2/re2.h>

#include "menubar-app/core/model/text.h"

namespace Pairing {

std::string singleQuoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string commandLine(std::string_view serverCommand, const std::vector<std::string>& arguments) {
  std::string line = singleQuoted(serverCommand);
  for (const auto& argument : arguments) {
    line += ' ';
    line += singleQuoted(argument);
  }
  return line;
}

std::string scriptString(std::string_view text) {
  std::string doubled;
  for (const char c : text) {
    if (c == '\\') doubled += '\\';
    doubled += c;
  }
  std::string out;
  for (const char c : doubled) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string scriptText(std::string_view commandLine, std::string_view prompt) {
  return "do shell script \"" + scriptString(commandLine) + "\" with prompt \"" + scriptString(prompt) +
         "\" with administrator privileges";
}

Outcome outcomeOf(const platform::ScriptRun& run, std::string_view lastResort) {
  using Kind = platform::ScriptRun::Kind;
  switch (run.kind) {
    case Kind::succeeded:
      return std::nullopt;
    case Kind::notPrepared:
      // Nothing ran, so this must never read as success.
      return std::string(notPreparedText);
    case Kind::failed:
      break;
  }
  if (run.number && *run.number == -128) return std::string();
  // An empty message would read as a cancellation: it is no usable message.
  if (run.message && !run.message->empty()) return *run.message;
  return std::string(lastResort);
}

Outcome outcomeOf(const platform::OsascriptRun& run) {
  if (!run.launched) return std::string(launchFailedText);
  if (run.exitStatus == 0) return std::nullopt;
  return osascriptFailure(run.errorOutput);
}

std::string osascriptFailure(std::string_view text) {
  std::string lines(text);
  for (char& c : lines)
    if (c == '\r') c = '\n';
  const std::string_view trimmed = core::trimWhitespaceAndNewlines(lines);

  static const RE2 report(R"(execution error: ([\s\S]*) \((-?\p{Nd}+)\)$)");
  std::string result;
  re2::StringPiece input(trimmed.data(), trimmed.size());
  re2::StringPiece match;
  if (!report.Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) {
    result = std::string(trimmed);
  } else {
    const std::string_view m(match.data() + 17, match.size() - 17);
    const std::size_t split = m.rfind(" (");
    const std::string_view number = m.substr(split + 2, m.size() - split - 3);
    if (number == "-128") return std::string();
    result = std::string(core::trimWhitespaceAndNewlines(m.substr(0, split)));
  }
  if (result.empty()) result = commandFailedText;
  return result;
}

Outcome runPrivileged(platform::ScriptExecution& scripts, std::string_view serverCommand,
                      const std::vector<std::string>& arguments, std::string_view prompt) {
  return runPrivilegedShell(scripts, commandLine(serverCommand, arguments), prompt);
}

Outcome runPrivilegedShell(platform::ScriptExecution& scripts, std::string_view commandLine, std::string_view prompt) {
  return outcomeOf(scripts.runInProcess(scriptText(commandLine, prompt)));
}

}  // namespace Pairing
