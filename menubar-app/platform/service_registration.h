// The service-management facility: the application's own login item and the supervisor daemon
// registered with launchd, each behind one handle.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/result.h"

namespace platform {

// The four states launchd reports for a registration (their numbers are the system's own).
enum class RegistrationState {
  notRegistered = 0,
  enabled = 1,
  requiresApproval = 2,
  notFound = 3,
};

// One registration: the login item of an application, or a daemon from a plist in a bundle.
// Creating a handle registers nothing.
class ServiceRegistration {
 public:
  virtual ~ServiceRegistration() = default;

  // The state as the system reports it now; asked afresh on every call. A facility that cannot
  // be reached reports notFound.
  virtual RegistrationState status() = 0;

  // Registers the item. Registering something already registered changes nothing and succeeds.
  // On failure the message is the system's description of the error, for a person.
  virtual foundation::Status registerService() = 0;

  // Unregisters the item and returns once the system has answered (not waiting for a running
  // job to end). On failure the message is the system's description.
  virtual foundation::Status unregisterService() = 0;

  // Unregisters the item, returns at once and calls `completion` exactly once, on some other
  // thread, when the system has answered: for a daemon only once its job has ended.
  virtual void unregisterService(std::function<void(foundation::Status)> completion) = 0;
};

// Makes the handles.
class ServiceManagement {
 public:
  virtual ~ServiceManagement() = default;

  // The running application as a login item.
  virtual std::shared_ptr<ServiceRegistration> mainApp() = 0;

  // The launchd daemon defined by `plistName` in the running bundle's
  // Contents/Library/LaunchDaemons.
  virtual std::shared_ptr<ServiceRegistration> daemon(const std::string& plistName) = 0;

  // Opens System Settings at General › Login Items & Extensions, where the user allows the
  // background service. Fails, saying why, when it could not be opened.
  virtual foundation::Status openLoginItemsSettings() = 0;
};

}  // namespace platform
