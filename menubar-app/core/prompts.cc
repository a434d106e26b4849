#include "menubar-app/core/prompts.h"

#include <functional>

#include "menubar-app/core/menu_controller.h"
#include "menubar-app/core/model/paths.h"
#include "menubar-app/core/model/prompts.h"

namespace core::prompts {

namespace {

// A window offered once: when `offered` says so and `key` is not yet set, `key` is set and
// `open` queued on the main queue, to run after the refresh (not at all if the controller is
// gone by then).
void offerOnce(MenuController& controller, const char* key, const std::function<bool(bool shown)>& offered,
               std::function<void()> open) {
  auto& defaults = *controller.ports().defaults;
  if (!offered(defaults.boolean(key).value_or(false))) return;
  (void)defaults.setBoolean(key, true);
  controller.queue(std::move(open));
}

}  // namespace

void offerPairingOnce(MenuController& controller, const std::optional<ServerStatus>& status) {
  offerOnce(
      controller, pairingPromptShownKey,
      [&](bool shown) { return offersPairing(status, bool(controller.setupWindow), shown); },
      [&controller] { controller.showPairing(std::nullopt); });
}

void offerAccessOnce(MenuController& controller, const std::optional<ServerStatus>& status) {
  offerOnce(
      controller, accessPromptShownKey,
      [&](bool shown) { return offersAccess(status, bool(controller.pairingWindow), shown); },
      [&controller] { controller.showAccess(); });
}

void explainNewControls(MenuController& controller, const std::optional<OwnerControls>& controls) {
  auto& defaults = *controller.ports().defaults;
  const auto explanation = explain(controls, defaults.strings(explainedControlsKey));
  if (!explanation) return;
  (void)defaults.setStrings(explainedControlsKey, explanation->explained);
  if (explanation->paragraphs.empty()) return;
  // After the refresh, like the windows.
  controller.queue([&controller, notice = ownerControlsNotice(explanation->paragraphs)] {
    controller.ports().application->activate();
    if (controller.ports().alerts->runModal(notice) == openPrivacySettingsButton) controller.openPrivacySettings();
  });
}

}  // namespace core::prompts
