// Service registration through the simulated Mac's root service (its stand-in for launchd and
// the service-management facility), as the console user.
#pragma once

#include <memory>
#include <string>

#include "menubar-app/platform/service_registration.h"

namespace platform {

class MacsimServiceManagement : public ServiceManagement {
 public:
  // `bundlePath` is the running bundle's; `socket` empty means the root service's usual one.
  explicit MacsimServiceManagement(std::string bundlePath, std::string socket = "");

  std::shared_ptr<ServiceRegistration> mainApp() override;
  std::shared_ptr<ServiceRegistration> daemon(const std::string& plistName) override;
  // Through the simulated Mac's workspace: System Settings at the login items' address.
  foundation::Status openLoginItemsSettings() override;

 private:
  std::string bundlePath_;
  std::string socket_;
};

// The state word of the root service's protocol; absent for another word.
std::optional<RegistrationState> registrationStateFromWord(const std::string& word);

}  // namespace platform
