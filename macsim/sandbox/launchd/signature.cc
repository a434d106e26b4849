#include "macsim/sandbox/launchd/signature.h"

#include <vector>

#include "foundation/process.h"
#include "foundation/text.h"
#include "macsim/tools/codesign/commands.h"
#include "macsim/tools/codesign/requirement.h"

namespace macsim::launchd {

namespace {

// codesign reads a bundle of any size; a tool that hangs (a FIFO planted in a bundle) must not
// hang the service's loop, which waits for it: it is killed rather than waited for. It gets
// none of the service's descriptors, and what it says is bounded.
foundation::ProcessResult runCodesign(const std::string& tool, const std::vector<std::string>& arguments) {
  foundation::ProcessLimits limits;
  limits.timeoutMs = 10000;
  limits.maxCaptured = 1u << 20;
  limits.onlyStandardDescriptors = true;
  return foundation::runProcess(tool, arguments, {std::string("PATH=") + foundation::systemPath},
                                foundation::OutputCapture::Separate, nullptr, limits);
}

std::string firstLine(std::string_view text) {
  const auto trimmed = foundation::trimWhitespace(text);
  return std::string(trimmed.substr(0, trimmed.find('\n')));
}

}  // namespace

bool validIdentifier(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool validTeam(std::string_view text) {
  if (text.size() != 10) return false;
  for (const char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::optional<CodeIdentity> parseDisplayedIdentity(std::string_view output) {
  std::optional<std::string> identifier, team;
  for (const auto line : foundation::splitNonEmpty(output, '\n')) {
    if (line.starts_with("Identifier=")) identifier = std::string(line.substr(11));
    else if (line.starts_with("TeamIdentifier=")) team = std::string(line.substr(15));
  }
  if (!identifier || !team || !validIdentifier(*identifier)) return std::nullopt;
  if (*team == "not set") return CodeIdentity{*identifier, ""};
  if (!validTeam(*team)) return std::nullopt;
  return CodeIdentity{*identifier, *team};
}

std::string launchRequirement(const CodeIdentity& identity) {
  std::string requirement = "=identifier \"" + identity.identifier + "\" and anchor apple generic";
  if (!identity.team.empty()) requirement += " and certificate leaf[subject.OU] = \"" + identity.team + "\"";
  return requirement;
}

CodesignTool::CodesignTool(std::string tool, std::optional<std::string> anchors)
    : tool_(std::move(tool)), anchors_(std::move(anchors)) {}

foundation::Result<CodeIdentity> CodesignTool::identify(const std::string& program) {
  const auto run = runCodesign(tool_, {"-dv", "--verbose=2", program});
  if (run.status != 0) {
    const std::string why = firstLine(run.error);
    return foundation::fail(why.empty() ? "codesign failed with status " + std::to_string(run.status) : why);
  }
  const auto identity = parseDisplayedIdentity(run.error);
  if (!identity) return foundation::fail(program + ": no identifier and team in its signature");
  return *identity;
}

foundation::Status CodesignTool::verify(const std::string& program, const CodeIdentity& identity) {
  std::vector<std::string> args{"--verify"};
  if (anchors_) {
    args.push_back("--anchors");
    args.push_back(*anchors_);
  }
  args.insert(args.end(), {"-R", launchRequirement(identity), program});
  const auto run = runCodesign(tool_, args);
  if (run.status == 0) return {};
  const std::string why = firstLine(run.error);
  return foundation::fail(why.empty() ? "codesign failed with status " + std::to_string(run.status) : why);
}

// codesign's command line checks whole bundles; this one file of a seal is checked with its
// library, by the same rules.
foundation::Status CodesignTool::verifySealedFile(const std::string& bundle, const std::string& relative) {
  codesign::VerifyOptions options;
  if (anchors_) options.anchorsDirectory = *anchors_;
  auto requirement = codesign::parseRequirement("anchor apple generic");
  if (!requirement) return foundation::fail(requirement.error());
  options.requirement = std::move(*requirement);
  const auto outcome = codesign::verifySealedFile(bundle, relative, options);
  if (outcome.status == 0) return {};
  return foundation::fail(outcome.messages.empty() ? "codesign failed with status " + std::to_string(outcome.status)
                                                   : outcome.messages.front());
}

}  // namespace macsim::launchd
