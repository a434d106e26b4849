#include "macsim/client/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "foundation/errors.h"
#include "foundation/unique_fd.h"

namespace macsim::client {

std::string socketPath() {
  const char* configured = std::getenv("MACSIM_LAUNCHD_SOCKET");
  return configured != nullptr && *configured != '\0' ? configured : fixedSocketPath;
}

foundation::Result<foundation::Json> request(const foundation::Json& request, int timeoutMs,
                                             const std::string& socket) {
  using foundation::fail;
  const auto line = foundation::jsonLine(request);
  if (!line) return fail("the request is not valid UTF-8");
  if (line->size() > maxRequestLine) return fail("the request is too long");

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket.size() >= sizeof address.sun_path) return fail("socket path too long: " + socket);
  std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
  foundation::UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail(foundation::errnoMessage("cannot connect to the root service at " + socket));

  std::size_t sent = 0;
  while (sent < line->size()) {
    const ssize_t n = ::send(fd.get(), line->data() + sent, line->size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(foundation::errnoMessage("cannot send the request"));
    sent += static_cast<std::size_t>(n);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string received;
  char buffer[65536];
  while (true) {
    const auto newline = received.find('\n');
    if (newline != std::string::npos) {
      auto object = foundation::parseObject(std::string_view(received).substr(0, newline));
      if (!object) return fail("the root service answered no JSON object");
      return std::move(*object);
    }
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return fail("the root service did not answer in time");
      wait = static_cast<int>(left);
    }
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno != EINTR) return fail(foundation::errnoMessage("poll"));
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("the root service closed the connection without an answer");
    received.append(buffer, static_cast<std::size_t>(n));
    if (received.size() > maxReplyLine) return fail("the root service's answer is too long");
  }
}

}  // namespace macsim::client
