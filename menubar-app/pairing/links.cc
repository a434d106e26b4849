#include "menubar-app/pairing/links.h"

#include <sys/stat.h>

#include <QPointer>

#include "menubar-app/core/menu_controller.h"
#include "menubar-app/core/window_style.h"

namespace Pairing::links {

namespace {

// The command-line tool is installed: something is at its path.
bool toolInstalled(const core::MenuController& controller) {
  struct stat st {};
  return ::stat(controller.paths().serverCommand.c_str(), &st) == 0;
}

void bringForward(QWidget* window) {
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace

void open(core::MenuController& controller, const std::string& url) {
  auto found = link(url);
  if (!found) return;
  if (toolInstalled(controller)) {
    controller.showPairing(found);
    return;
  }
  controller.pendingLink = std::move(found);
  if (Installation::supervisor(controller.installation()).status() != platform::RegistrationState::enabled)
    controller.showSetup();
}

void showPairing(core::MenuController& controller, const std::optional<Link>& link) {
  controller.ports().application->activate();
  if (controller.pairingWindow) {
    if (!link) {
      bringForward(controller.pairingWindow->window());
      return;
    }
    // Replaced: its closing reports nothing.
    PairingWindowController* old = controller.pairingWindow.release();
    old->onClose = nullptr;
    old->close();
  }
  auto window = std::make_unique<PairingWindowController>(defaultOrigin(controller.paths()), link,
                                                          core::windowContextOf(controller));
  window->onClose = [c = QPointer<core::MenuController>(&controller)](bool paired) {
    if (!c) return;
    c->pairingWindow.release();
    if (!paired) return;
    // By then the service reports the Mac as paired.
    c->refreshAfter(std::chrono::seconds(5));
  };
  QWidget* shown = window->window();
  controller.pairingWindow.hold(std::move(window));
  shown->show();
  core::centre(shown);
  bringForward(shown);
}

void pairCheck(core::MenuController& controller) {
  const auto& arguments = controller.process().arguments;
  if (std::find(arguments.begin(), arguments.end(), "--pair") == arguments.end()) return;
  controller.queue([c = QPointer<core::MenuController>(&controller)] {
    if (c) c->showPairing(std::nullopt);
  });
}

void deliverPendingLink(core::MenuController& controller) {
  if (!controller.pendingLink || !toolInstalled(controller)) return;
  const Link link = std::move(*controller.pendingLink);
  controller.pendingLink.reset();
  controller.showPairing(link);
}

}  // namespace Pairing::links
