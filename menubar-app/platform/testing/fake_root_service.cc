#include "menubar-app/platform/testing/fake_root_service.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace apptest {

FakeRootService::FakeRootService(std::string socketPath, Answer answer)
    : socketPath_(std::move(socketPath)), answer_(std::move(answer)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
    std::abort();
  if (::pipe(wake_) != 0) std::abort();
  thread_ = std::thread([this] { serve(); });
}

FakeRootService::~FakeRootService() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  for (auto& handler : handlers_) handler.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(socketPath_.c_str());
}

std::vector<foundation::Json> FakeRootService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeRootService::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    // Each connection on a thread of its own: an answer may wait (an unregistration's).
    handlers_.emplace_back([this, peer] { handle(peer); });
  }
}

void FakeRootService::handle(int peer) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const auto newline = buffer.find('\n');
    if (newline != std::string::npos) {
      const auto request = foundation::parseObject(std::string_view(buffer).substr(0, newline));
      buffer.erase(0, newline + 1);
      foundation::Json reply = {{"ok", false}, {"code", "bad_request"}, {"error", "not JSON"}};
      if (request) {
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(*request);
        }
        reply = answer_(*request);
      }
      const std::string line = reply.dump() + "\n";
      if (::send(peer, line.data(), line.size(), MSG_NOSIGNAL) < 0) break;
      continue;
    }
    const ssize_t n = ::recv(peer, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(peer);
}

}  // namespace apptest
