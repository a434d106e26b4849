// The pairing window: the three steps, the pairing code (typed, pasted, from the clipboard or
// from a link), the server, the pairing with its busy state, and the confirmation. When it
// closes it tells its owner whether the Mac was paired.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "menubar-app/core/window_controller.h"
#include "menubar-app/pairing/model/pairing_rules.h"

namespace Pairing {

class PairingWindowController : public core::WindowController {
 public:
  // `defaultOrigin` from Pairing::defaultOrigin(); `link` from a pairing link, if any.
  PairingWindowController(std::string defaultOrigin, std::optional<Link> link);

  // Called once per close of the window, with `paired`; the owner sets it.
  std::function<void(bool paired)> onClose;
  // The link's origin when opened with a link, else the default origin.
  std::string origin;
  bool paired = false;
  // The link the window was opened with; never changed.
  const std::optional<Link> link;

 private:
  void windowWillClose() override;
};

}  // namespace Pairing
