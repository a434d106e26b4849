#include "menubar-app/core/model/uninstall.h"

namespace core::uninstall {

const std::vector<std::string>& firstArguments() {
  static const std::vector<std::string> arguments{"uninstall", "--keep-app"};
  return arguments;
}

const std::vector<std::string>& forcedArguments() {
  static const std::vector<std::string> arguments{"uninstall", "--force", "--keep-app"};
  return arguments;
}

platform::Alert confirmation() {
  return {"Uninstall Vesprin Server?",
          "This removes the Mac from your Vesprin account, stops its sessions and removes Vesprin Server. Sphere "
          "checkouts stay in /Library/Application Support/Vesprin Server/spheres.",
          {"Uninstall", "Cancel"}};
}

FirstAttemptResult afterFirstAttempt(const Pairing::Outcome& outcome) {
  if (!outcome) return Finish{};
  if (outcome->empty()) return StayAsBefore{};
  return OfferForce{{"Couldn't remove this Mac from your Vesprin account",
                     *outcome + "\n\nYou can uninstall anyway, then remove the Mac in Vesprin under Settings > Account.",
                     {"Uninstall anyway", "Cancel"}}};
}

ForcedAttemptResult afterForcedAttempt(const Pairing::Outcome& outcome) {
  if (!outcome) return Finish{};
  if (outcome->empty()) return StayAsBefore{};
  return Failed{{"Uninstall failed", *outcome, {}}};
}

}  // namespace core::uninstall
