#include "menubar-app/core/prompts.h"

#include <QMetaObject>

#include "menubar-app/core/menu_controller.h"
#include "menubar-app/core/model/paths.h"
#include "menubar-app/core/model/prompts.h"

namespace core::prompts {

// The windows and the notice open from the main queue, once the refresh is over; a controller
// gone by then opens nothing.

void offerPairingOnce(MenuController& controller, const std::optional<ServerStatus>& status) {
  auto& defaults = *controller.ports().defaults;
  if (!offersPairing(status, bool(controller.setupWindow), defaults.boolean(pairingPromptShownKey).value_or(false)))
    return;
  (void)defaults.setBoolean(pairingPromptShownKey, true);
  QMetaObject::invokeMethod(
      &controller, [&controller] { controller.showPairing(std::nullopt); }, Qt::QueuedConnection);
}

void offerAccessOnce(MenuController& controller, const std::optional<ServerStatus>& status) {
  auto& defaults = *controller.ports().defaults;
  if (!offersAccess(status, bool(controller.pairingWindow), defaults.boolean(accessPromptShownKey).value_or(false)))
    return;
  (void)defaults.setBoolean(accessPromptShownKey, true);
  QMetaObject::invokeMethod(
      &controller, [&controller] { controller.showAccess(); }, Qt::QueuedConnection);
}

void explainNewControls(MenuController& controller, const std::optional<OwnerControls>& controls) {
  auto& defaults = *controller.ports().defaults;
  const auto explanation = explain(controls, defaults.strings(explainedControlsKey));
  if (!explanation) return;
  (void)defaults.setStrings(explainedControlsKey, explanation->explained);
  if (explanation->paragraphs.empty()) return;
  QMetaObject::invokeMethod(
      &controller,
      [&controller, notice = ownerControlsNotice(explanation->paragraphs)] {
        controller.ports().application->activate();
        if (controller.ports().alerts->runModal(notice) == openPrivacySettingsButton) controller.openPrivacySettings();
      },
      Qt::QueuedConnection);
}

}  // namespace core::prompts
