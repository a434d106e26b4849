// The background-service approval window: it asks the user to allow the background service in
// System Settings and notices the approval by itself.
#pragma once

#include <QTimer>
#include <QVBoxLayout>

#include <functional>
#include <memory>

#include "menubar-app/core/window_context.h"
#include "menubar-app/core/window_controller.h"
#include "menubar-app/platform/service_registration.h"

namespace core {
class MenuController;
}

namespace onboarding {

inline constexpr const char* setupWindowTitle = "Allow Vesprin Server";
inline constexpr int setupPollIntervalMs = 1000;

class SetupWindowController : public core::WindowController {
 public:
  // Builds the window with its request and starts watching `supervisor` (which outlives the
  // window) once a second; the owner shows it.
  SetupWindowController(core::WindowContext context, platform::ServiceRegistration& supervisor);

  // Called when the window is about to close; the owner sets it.
  std::function<void()> onClose;
  QWidget* content = nullptr;
  // The one-second watch on the registration; stopped once it has seen the approval.
  std::unique_ptr<QTimer> poll;
  // True once the enabled state has been seen: the window shows its success from then on.
  bool done = false;

  // "Open Login Items": System Settings at its login-items page.
  void openSettings();
  // "Later" and "Done".
  void closeWindow();
  // One watch step.
  void tick();

 private:
  void windowWillClose() override;
  void showRequest();
  void showSuccess();

  core::WindowContext context_;
  platform::ServiceRegistration& supervisor_;
  QVBoxLayout* contentLayout_ = nullptr;
};

namespace approval {

// "Allow Vesprin Server to run…", the approval check and a pairing link that finds the
// supervisor not enabled.
void showSetup(core::MenuController& controller);
// The first start-up check: the supervisor registration requires approval.
void approvalCheck(core::MenuController& controller);

}  // namespace approval

}  // namespace onboarding
