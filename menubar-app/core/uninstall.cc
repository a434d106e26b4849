#include "menubar-app/core/uninstall.h"

#include "menubar-app/core/menu_controller.h"

namespace core {

UninstallProgressWindow::UninstallProgressWindow() : WindowController(std::make_unique<QWidget>()) {}

namespace uninstall {

void uninstall(MenuController&) {}

void runUninstall(MenuController&, const std::vector<std::string>&, std::function<void(Pairing::Outcome)>) {}

void finishUninstall(MenuController&) {}

}  // namespace uninstall

}  // namespace core
