#include "macsim/tools/authorization/runner.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/errors.h"
#include "foundation/json.h"
#include "foundation/unique_fd.h"

namespace macsim::authorization {

namespace {

constexpr std::size_t maxReplySize = 64u << 20;

ScriptError serviceError(const std::string& message) {
  return ScriptError{generalErrorNumber, message, false};
}


// One exchange: the request line out, one reply line back.
std::optional<std::string> exchange(const std::string& path, const std::string& request,
                                    std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    error = path + ": path too long";
    return std::nullopt;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  foundation::UniqueFd socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (socket.get() < 0 ||
      ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = foundation::errnoMessage(path);
    return std::nullopt;
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = foundation::errnoMessage(path);
      return std::nullopt;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[65536];
  while (reply.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = foundation::errnoMessage(path);
      return std::nullopt;
    }
    if (n == 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
    if (reply.size() > maxReplySize) {
      error = "the answer is too long";
      return std::nullopt;
    }
  }
  const auto end = reply.find('\n');
  if (end == std::string::npos) {
    error = "the service closed the connection without an answer";
    return std::nullopt;
  }
  reply.resize(end);
  return reply;
}

}  // namespace

std::string socketPath() {
  const char* override = std::getenv("MACSIM_LAUNCHD_SOCKET");
  return override != nullptr && *override != '\0' ? override : serviceSocketPath;
}

std::optional<std::string> requestLine(const Statement& statement,
                                       const std::optional<std::string>& display) {
  foundation::Json request{
      {"op", "authorize"}, {"prompt", statement.prompt}, {"command", statement.command}};
  if (display) request["display"] = *display;
  return foundation::jsonLine(request);
}

std::optional<std::string> displayFromEnvironment() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return std::nullopt;
  return std::string(display);
}

std::optional<ScriptError> errorForReply(std::string_view reply) {
  const auto object = foundation::parseObject(reply);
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
  const auto request = requestLine(*statement, display);
  if (!request) return serviceError("The script holds text that is not valid UTF-8.");
  std::string failure;
  const auto reply = exchange(socket, *request, failure);
  if (!reply) return serviceError("The authorization service is not available (" + failure + ").");
  return errorForReply(*reply);
}

}  // namespace macsim::authorization
