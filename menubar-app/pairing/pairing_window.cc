#include "menubar-app/pairing/pairing_window.h"

namespace Pairing {

PairingWindowController::PairingWindowController(std::string defaultOrigin, std::optional<Link> link)
    : WindowController(std::make_unique<QWidget>()),
      origin(link ? link->origin : std::move(defaultOrigin)),
      link(std::move(link)) {}

void PairingWindowController::windowWillClose() {
  if (onClose) onClose(paired);
}

}  // namespace Pairing
