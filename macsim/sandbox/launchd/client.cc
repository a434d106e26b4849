#include "macsim/sandbox/launchd/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "foundation/errors.h"
#include "macsim/sandbox/launchd/paths.h"
#include "foundation/unique_fd.h"

namespace macsim::launchd {

namespace {

constexpr std::size_t maxResponse = 16u << 20;


}  // namespace

std::string clientSocketPath() {
  const char* configured = std::getenv("MACSIM_LAUNCHD_SOCKET");
  return configured && *configured ? configured : defaultSocketPath;
}

ClientResult sendRequest(const std::string& socketPath, const foundation::Json& request, int timeoutMs) {
  ClientResult result;
  const auto line = foundation::jsonLine(request);
  if (!line) {
    result.error = "the request is not valid UTF-8";
    return result;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) {
    result.error = "socket path too long: " + socketPath;
    return result;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  foundation::UniqueFd socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (socket.get() < 0 || ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    result.error = foundation::errnoMessage("cannot connect to the root service at " + socketPath);
    return result;
  }
  std::size_t sent = 0;
  while (sent < line->size()) {
    const ssize_t n = ::send(socket.get(), line->data() + sent, line->size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result.error = foundation::errnoMessage("cannot send the request");
      return result;
    }
    sent += static_cast<std::size_t>(n);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string received;
  char buffer[65536];
  while (true) {
    const auto newline = received.find('\n');
    if (newline != std::string::npos) {
      result.response = foundation::parseObject(std::string_view(received).substr(0, newline));
      if (!result.response) result.error = "the root service answered no JSON object";
      return result;
    }
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        result.error = "the root service did not answer in time";
        return result;
      }
      wait = static_cast<int>(left);
    }
    pollfd p{socket.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result.error = "the root service closed the connection without an answer";
      return result;
    }
    received.append(buffer, static_cast<std::size_t>(n));
    if (received.size() > maxResponse) {
      result.error = "the root service's answer is too long";
      return result;
    }
  }
}

}  // namespace macsim::launchd
