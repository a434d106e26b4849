#include "menubar-app/core/model/commands.h"

namespace core::commands {

std::string pauseVerb(bool paused) { return paused ? "resume" : "pause"; }

std::string pausePrompt(const std::string& verb) { return "Vesprin Server needs your password to " + verb + "."; }

std::optional<platform::Alert> pauseFailureAlert(const std::string& verb, const Pairing::Outcome& outcome) {
  if (!outcome || outcome->empty()) return std::nullopt;
  return platform::Alert{
      verb == "resume" ? "Couldn\u2019t resume Vesprin Server" : "Couldn\u2019t pause Vesprin Server", *outcome, {}};
}

bool checksNeedAccess(const std::optional<ServerStatus>& status) {
  return status && status->fullDiskAccess == false;
}

platform::Alert checksConfirmation() {
  return {"Check that sessions on this Mac are isolated?",
          "Vesprin Server stops for about a minute and stops any running sessions. It creates temporary hidden macOS "
          "users, checks that each session can't reach the others or your files, then removes them. If every check "
          "passes, this Mac can run sessions again.",
          {"Run checks", "Cancel"}};
}

std::optional<platform::Alert> checksResultAlert(const Pairing::Outcome& outcome) {
  if (!outcome) return platform::Alert{"This Mac passed the isolation checks", "It can run sessions again.", {}};
  if (outcome->empty()) return std::nullopt;
  return platform::Alert{"This Mac didn't pass the isolation checks", "Sessions stay off. " + *outcome, {}};
}

}  // namespace core::commands
