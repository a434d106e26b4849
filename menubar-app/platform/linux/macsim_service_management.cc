#include "menubar-app/platform/linux/macsim_service_management.h"

#include <thread>

#include "foundation/json.h"
#include "macsim/client/client.h"
#include "macsim/workspace/workspace.h"

namespace platform {

namespace {

using foundation::Json;

// Everything but an authorization answers at once; an unregistration that waits for its job
// has no limit of its own (the job is killed after its exit timeout).
constexpr int answerTimeoutMs = 10000;

class Registration : public ServiceRegistration {
 public:
  Registration(Json identity, std::string socket) : identity_(std::move(identity)), socket_(std::move(socket)) {}

  RegistrationState status() override {
    const auto reply = send("status", false, answerTimeoutMs);
    if (!reply) return RegistrationState::notFound;
    const auto word = foundation::stringMember(*reply, "state");
    const auto state = word ? registrationStateFromWord(*word) : std::nullopt;
    if (!foundation::boolMember(*reply, "ok").value_or(false) || !state) return RegistrationState::notFound;
    return *state;
  }

  foundation::Status registerService() override { return outcome(send("register", false, answerTimeoutMs)); }

  foundation::Status unregisterService() override { return outcome(send("unregister", false, answerTimeoutMs)); }

  void unregisterService(std::function<void(foundation::Status)> completion) override {
    auto request = make("unregister", true);
    std::thread([request = std::move(request), socket = socket_, completion = std::move(completion)] {
      completion(outcome(macsim::client::request(request, -1, socket)));
    }).detach();
  }

 private:
  Json make(const char* op, bool wait) const {
    Json request = identity_;
    request["op"] = op;
    if (wait) request["wait"] = true;
    return request;
  }

  foundation::Result<Json> send(const char* op, bool wait, int timeoutMs) const {
    return macsim::client::request(make(op, wait), timeoutMs, socket_);
  }

  static foundation::Status outcome(const foundation::Result<Json>& reply) {
    if (!reply) return foundation::fail("The background service manager is not available (" + reply.error() + ").");
    if (foundation::boolMember(*reply, "ok").value_or(false)) return {};
    const auto error = foundation::stringMember(*reply, "error");
    return foundation::fail(error && !error->empty() ? *error : "The operation couldn\u2019t be completed.");
  }

  Json identity_;
  std::string socket_;
};

}  // namespace

std::optional<RegistrationState> registrationStateFromWord(const std::string& word) {
  if (word == "notRegistered") return RegistrationState::notRegistered;
  if (word == "enabled") return RegistrationState::enabled;
  if (word == "requiresApproval") return RegistrationState::requiresApproval;
  if (word == "notFound") return RegistrationState::notFound;
  return std::nullopt;
}

MacsimServiceManagement::MacsimServiceManagement(std::string bundlePath, std::string socket)
    : bundlePath_(std::move(bundlePath)), socket_(socket.empty() ? macsim::client::socketPath() : std::move(socket)) {}

std::shared_ptr<ServiceRegistration> MacsimServiceManagement::mainApp() {
  return std::make_shared<Registration>(Json{{"kind", "loginItem"}, {"bundle", bundlePath_}}, socket_);
}

std::shared_ptr<ServiceRegistration> MacsimServiceManagement::daemon(const std::string& plistName) {
  return std::make_shared<Registration>(Json{{"kind", "daemon"}, {"bundle", bundlePath_}, {"plist", plistName}}, socket_);
}

foundation::Status MacsimServiceManagement::openLoginItemsSettings() {
  return macsim::workspace::openLoginItemsSettings();
}

}  // namespace platform
