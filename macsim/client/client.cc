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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Milliseconds left before the deadline (-1: no deadline); 0 once it has passed.
  const auto left = [&]() -> int {
    if (timeoutMs < 0) return -1;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
  };
  // Non-blocking, so a service whose queue of connections is full (or that does not read)
  // cannot hold a client past its deadline.
  foundation::UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (!fd.valid()) return fail(foundation::errnoMessage("cannot connect to the root service at " + socket));
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(foundation::errnoMessage("cannot connect to the root service at " + socket));
    // A local socket's full queue of connections: try again until the deadline.
    if (left() == 0) return fail("the root service did not answer in time");
    ::poll(nullptr, 0, 10);
  }

  std::size_t sent = 0;
  while (sent < line->size()) {
    const ssize_t n = ::send(fd.get(), line->data() + sent, line->size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd.get(), POLLOUT, 0};
      const int wait = left();
      if (wait == 0 || ::poll(&p, 1, wait) == 0) return fail("the root service did not answer in time");
      continue;
    }
    if (n <= 0) return fail(foundation::errnoMessage("cannot send the request"));
    sent += static_cast<std::size_t>(n);
  }

  std::string received;
  char buffer[65536];
  while (true) {
    const auto newline = received.find('\n');
    if (newline != std::string::npos) {
      auto object = foundation::parseObject(std::string_view(received).substr(0, newline));
      if (!object) return fail("the root service answered no JSON object");
      return std::move(*object);
    }
    const int wait = left();
    if (wait == 0) return fail("the root service did not answer in time");
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno != EINTR) return fail(foundation::errnoMessage("poll"));
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return fail("the root service closed the connection without an answer");
    received.append(buffer, static_cast<std::size_t>(n));
    if (received.size() > maxReplyLine) return fail("the root service's answer is too long");
  }
}

}  // namespace macsim::client
