#include "menubar-app/pairing/links.h"

#include "menubar-app/core/menu_controller.h"

namespace Pairing::links {

void open(core::MenuController&, const std::string&) {}

void showPairing(core::MenuController&, const std::optional<Link>&) {}

void pairCheck(core::MenuController&) {}

void deliverPendingLink(core::MenuController&) {}

}  // namespace Pairing::links
