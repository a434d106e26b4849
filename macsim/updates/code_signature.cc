#include "macsim/updates/code_signature.h"

#include "foundation/process.h"
#include "foundation/text.h"

namespace macsim::updates {

namespace {

const std::vector<std::string>& toolEnvironment() {
  static const std::vector<std::string> environment = {std::string("PATH=") + foundation::systemPath,
                                                       "LC_ALL=C"};
  return environment;
}

std::string trimmed(const std::string& text) {
  return std::string(foundation::trimWhitespace(text));
}

bool plainWord(const std::string& text, bool periods) {
  if (text.empty()) return false;
  for (const char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          (periods && c == '.')))
      return false;
  return true;
}

}  // namespace

std::optional<std::string> teamFromDisplay(std::string_view output) {
  constexpr std::string_view prefix = "TeamIdentifier=";
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = foundation::trimWhitespace(output.substr(start, end - start));
    if (line.substr(0, prefix.size()) == prefix) {
      const std::string team(line.substr(prefix.size()));
      if (team.empty() || team == "not set") return std::nullopt;
      return team;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> updateRequirement(const std::string& identifier, const std::string& team) {
  if (!plainWord(identifier, true) || !plainWord(team, false)) return std::nullopt;
  return "=anchor apple generic and identifier \"" + identifier +
         "\" and certificate leaf[subject.OU] = \"" + team + "\"";
}

foundation::Result<std::string> CodesignTool::teamIdentifier(const std::string& bundle) {
  const auto result = foundation::runProcess(tool_, {"-dv", "--verbose=2", bundle},
                                             toolEnvironment(), foundation::OutputCapture::Combined);
  if (result.status != 0)
    return foundation::fail("codesign could not read the signature of " + bundle + ": " +
                            trimmed(result.output));
  auto team = teamFromDisplay(result.output);
  if (!team) return foundation::fail(bundle + " is signed without a team");
  return *team;
}

foundation::Status CodesignTool::verify(const std::string& bundle, const std::string& requirement) {
  const auto result = foundation::runProcess(
      tool_, {"--verify", "--deep", "--strict", "-R", requirement, bundle}, toolEnvironment(),
      foundation::OutputCapture::Combined);
  if (result.status != 0) {
    const std::string words = trimmed(result.output);
    return foundation::fail(words.empty() ? "codesign exited with status " + std::to_string(result.status)
                                          : words);
  }
  return {};
}

}  // namespace macsim::updates
