#include "menubar-app/core/prompts.h"

#include "menubar-app/core/menu_controller.h"

namespace core::prompts {

void offerPairingOnce(MenuController&, const std::optional<ServerStatus>&) {}

void offerAccessOnce(MenuController&, const std::optional<ServerStatus>&) {}

void explainNewControls(MenuController&, const std::optional<OwnerControls>&) {}

}  // namespace core::prompts
