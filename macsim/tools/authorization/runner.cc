#include "macsim/tools/authorization/runner.h"

#include <climits>
#include <cstdlib>

#include "foundation/json.h"
#include "macsim/client/client.h"

namespace macsim::authorization {

namespace {

ScriptError serviceError(const std::string& message) {
  return ScriptError{generalErrorNumber, message, false};
}


}  // namespace

foundation::Json request(const Statement& statement, const std::optional<std::string>& display) {
  foundation::Json request{
      {"op", "authorize"}, {"prompt", statement.prompt}, {"command", statement.command}};
  if (display) request["display"] = *display;
  return request;
}

std::optional<std::string> displayFromEnvironment() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return std::nullopt;
  return std::string(display);
}

std::optional<ScriptError> errorForReply(const foundation::Json& reply) {
  const auto* object = reply.is_object() ? &reply : nullptr;
  const auto ok = object ? foundation::boolMember(*object, "ok") : std::nullopt;
  if (!ok) return serviceError("The authorization service gave an answer that cannot be read.");
  if (!*ok) {
    if (foundation::boolMember(*object, "canceled").value_or(false))
      return ScriptError{canceledNumber, "User canceled.", false};
    const auto text = foundation::stringMember(*object, "error");
    ScriptError error = serviceError(text && !text->empty() ? *text : "The authorization failed.");
    // A refusal with a number of its own (a failed authentication) keeps it.
    const auto number = object->find("number");
    if (number != object->end() && number->is_number_integer()) {
      const auto value = number->get<long long>();
      if (value >= INT_MIN && value <= INT_MAX) error.number = static_cast<int>(value);
    }
    return error;
  }
  const auto status = object->find("status");
  if (status == object->end() || !status->is_number_integer())
    return serviceError("The authorization service gave an answer that cannot be read.");
  const auto code = status->get<long long>();
  if (code == 0) return std::nullopt;
  std::string message = foundation::stringMember(*object, "stderr").value_or("");
  if (!message.empty() && message.back() == '\n') message.pop_back();
  if (!message.empty() && message.back() == '\r') message.pop_back();
  if (message.empty()) message = "The command exited with a non-zero status.";
  return ScriptError{static_cast<int>(code), message, false};
}

std::optional<ScriptError> runScript(std::string_view script, const std::string& socket,
                                     const std::optional<std::string>& display) {
  ScriptError error;
  const auto statement = parseStatement(script, error);
  if (!statement) return error;
  if (!foundation::jsonLine(request(*statement, display)))
    return serviceError("The script holds text that is not valid UTF-8.");
  const auto reply = client::request(request(*statement, display), -1, socket);
  if (!reply) return serviceError("The authorization service is not available (" + reply.error() + ").");
  return errorForReply(*reply);
}

}  // namespace macsim::authorization
