#include "supervisor/installation.h"

#include <re2/re2.h>

#include "foundation/file_io.h"
#include "foundation/text.h"
#include "payload-contract/payload_contract.h"
#include "supervisor/log_runner.h"

namespace supervisor {

std::optional<foundation::Json> readJSON(const std::string& path, bool requireRoot) {
  foundation::TrustRules rules;
  rules.maxSize = jsonFileMaxSize;
  if (requireRoot) {
    rules.owner = 0;
    rules.noGroupOtherWrite = true;
  }
  // One descriptor, opened without following links, is both judged and read.
  const auto content = foundation::readTrustedFile(path, rules);
  if (!content) return std::nullopt;
  return foundation::parseObject(*content);
}

std::optional<std::string> buildKey(const std::optional<foundation::Json>& record) {
  if (!record || record->empty()) return std::nullopt;
  const auto version = foundation::stringMember(*record, payload::versionKey);
  const auto build = foundation::stringMember(*record, payload::buildKeyName);
  if (!version || !build) return std::nullopt;
  if (!payload::validVersion(*version) || !payload::validBuild(*build)) return std::nullopt;
  return *version + "+" + *build;
}

std::optional<std::string> teamIdentifierFromOutput(std::string_view output) {
  static const RE2 team{"[A-Z0-9]{10}"};
  constexpr std::string_view prefix = "TeamIdentifier=";
  for (const auto line : foundation::splitNonEmpty(output, '\n')) {
    if (!line.starts_with(prefix)) continue;
    const auto value = line.substr(prefix.size());
    if (!RE2::FullMatch(value, team)) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> teamIdentifier(const Context& context, const std::string& path) {
  const auto result = run(context.tools.codesign, {"-dv", "--verbose=2", path});
  if (result.status != 0) return std::nullopt;
  return teamIdentifierFromOutput(result.output);
}

std::string requirementText(const std::string& team) {
  // The leading "=" makes codesign read the argument as requirement text, not as the path of a
  // requirement file.
  return std::string("=anchor apple generic and identifier \"") + appIdentifier +
         "\" and certificate leaf[subject.OU] = \"" + team + "\"";
}

std::optional<std::string> installedRecord(const std::string& key, std::time_t when) {
  const auto plus = key.find('+');
  if (plus == std::string::npos) return std::nullopt;
  // The release's own keys, which buildKey() reads back.
  foundation::Json record = {{payload::buildKeyName, key.substr(plus + 1)},
                             {"installedAt", foundation::iso8601UTC(when)},
                             {payload::versionKey, key.substr(0, plus)}};
  return foundation::jsonLine(record);
}

namespace {

bool installStaged(const Context& context, const std::string& from, const std::string& expecting) {
  const std::string stagedBundle = context.paths.incomingDirectory + "/Vesprin Server.app";
  const std::string stagedPayload = payload::join(stagedBundle, payload::bundlePayloadPath);

  // The bundle belongs to the user: the copy drops ACLs and set-id bits so nothing the user
  // planted survives into root-owned files.
  const bool copied =
      run(context.tools.ditto, {"--noacl", from, stagedBundle}).status == 0 &&
      run(context.tools.chown, {"-R", "root:wheel", stagedBundle}).status == 0 &&
      run(context.tools.chmod, {"-R", "go-w,ug-s", stagedBundle}).status == 0;
  if (!copied) {
    log("install_failed", {{"reason", "copy_failed"}});
    return false;
  }

  const auto stagedKey =
      buildKey(readJSON(payload::join(stagedPayload, payload::releaseFileName), true));
  if (!stagedKey || *stagedKey != expecting) {
    log("install_failed", {{"reason", "bundle_changed"}});
    return false;
  }

  if (const auto team = teamIdentifier(context, context.ownExecutable())) {
    const auto verified = run(context.tools.codesign, {"--verify", "--deep", "--strict", "-R",
                                                       requirementText(*team), stagedBundle});
    if (verified.status != 0) {
      log("install_failed",
          {{"reason", "signature_invalid"},
           {"detail", std::string(foundation::lastCharacters(verified.output,
                                                             signatureDetailLength))}});
      return false;
    }
  } else {
    log("install_unverified", {{"reason", "unsigned_build"}});
  }

  const auto script = run(context.tools.bash,
                          {payload::join(stagedPayload, payload::installScriptName), stagedPayload});
  writeOutput(script.output);
  if (script.status != 0) {
    log("install_failed", {{"reason", "install_script_failed"}});
    return false;
  }

  const auto record = installedRecord(expecting, context.clock());
  if (!record) return false;
  if (!foundation::writeAtomically(*record, context.paths.installedFile, 0644,
                                   foundation::Ownership{0, 0}))
    return false;
  const auto plus = expecting.find('+');
  log("installed", {{"version", expecting.substr(0, plus)}, {"build", expecting.substr(plus + 1)}});
  return true;
}

}  // namespace

bool install(const Context& context, const std::string& from, const std::string& expecting) {
  removeTree(context.paths.incomingDirectory);
  ensureDirectory(context.paths.incomingDirectory, 0700);
  const bool installed = installStaged(context, from, expecting);
  removeTree(context.paths.incomingDirectory);
  return installed;
}

}  // namespace supervisor
