#include "macsim/sandbox/launchd/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/errors.h"

namespace macsim::launchd {

namespace {

using foundation::Json;

constexpr std::size_t readChunk = 65536;
// Connections taken per turn, so one flood cannot keep the loop from everything else.
constexpr int acceptsPerTurn = 64;

Json failure(const char* code, const std::string& text) { return Json{{"ok", false}, {"code", code}, {"error", text}}; }

std::string lineOf(const Json& answer) {
  return foundation::jsonLine(answer).value_or(
      foundation::jsonLine(failure("internal", "the answer is not valid UTF-8")).value_or(""));
}

}  // namespace

ServerLimits limitsFor(std::size_t descriptors) {
  ServerLimits limits;
  const std::size_t reserve = 64 + descriptors / 8;
  limits.maxConnectionsOfUsers = descriptors > reserve + 16 ? descriptors - reserve : 16;
  limits.maxConnectionsPerUser = std::min<std::size_t>(64, limits.maxConnectionsOfUsers);
  return limits;
}

Server::Server(ServerLimits limits, RequestHandler& handler, std::function<void(const std::string&)> log,
               std::function<std::int64_t()> nowMs)
    : limits_(limits), handler_(handler), log_(std::move(log)), nowMs_(std::move(nowMs)) {}

foundation::Status Server::listen(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return foundation::fail("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  foundation::UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (!fd.valid()) return foundation::fail(foundation::errnoMessage("socket"));
  const mode_t previous = ::umask(0111);  // the socket is created 0666: every user may connect
  const bool bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(previous);
  if (!bound || ::listen(fd.get(), SOMAXCONN) != 0)
    return foundation::fail(foundation::errnoMessage("cannot listen on " + path));
  listener_ = std::move(fd);
  path_ = path;
  return {};
}

void Server::stopListening() {
  if (!listener_.valid()) return;
  listener_.reset();
  ::unlink(path_.c_str());
}

bool Server::reading(const Connection& connection) const {
  return !connection.waiting && connection.output.empty() && !connection.closing &&
         connection.input.find('\n') == std::string::npos;
}

void Server::watches(std::vector<Watch>& into) {
  if (listener_.valid() && nowMs_() >= acceptPausedUntil_)
    into.push_back({listener_.get(), POLLIN, [this](short) { accept(); }});
  for (const auto& [id, connection] : connections_) {
    short events = 0;
    if (reading(connection)) events |= POLLIN;
    if (!connection.output.empty()) events |= POLLOUT;
    // Also without events: a hang-up shows, so a peer that left while its answer is worked out
    // is noticed (its dialog goes).
    const int connectionId = id;
    into.push_back({connection.fd.get(), events, [this, connectionId](short revents) {
                      if (!connections_.count(connectionId)) return;
                      // A peer that went away entirely cannot take an answer; without POLLIN
                      // nothing is left to read, and poll would report the hang-up every turn.
                      if ((revents & POLLERR) || ((revents & POLLHUP) && !(revents & POLLIN))) {
                        close(connectionId);
                        return;
                      }
                      if (revents & POLLOUT) write(connectionId);
                      if (connections_.count(connectionId) && (revents & (POLLIN | POLLHUP))) read(connectionId);
                    }});
  }
}

std::optional<std::int64_t> Server::nextWakeMs() const {
  if (!pending_.empty()) return nowMs_();
  if (listener_.valid() && acceptPausedUntil_ > nowMs_()) return acceptPausedUntil_;
  return std::nullopt;
}

void Server::refuse(int fd, const char* text) {
  const std::string line = lineOf(failure("too_many_connections", text));
  [[maybe_unused]] auto sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

void Server::accept() {
  for (int taken = 0; taken < acceptsPerTurn; ++taken) {
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The listener stays readable: waiting is the only way not to spin on it.
        if (nowMs_() >= acceptPausedUntil_ + 10000)
          log_(foundation::errnoMessage("accept") + "; accepting pauses");
        acceptPausedUntil_ = nowMs_() + limits_.descriptorBackoffMs;
      }
      return;
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
      ::close(fd);
      continue;
    }
    const uid_t uid = credentials.uid;
    if (uid != 0) {
      if (perUser_[uid] >= limits_.maxConnectionsPerUser) {
        refuse(fd, "Too many connections of this user.");
        continue;
      }
      if (usersConnections_ >= limits_.maxConnectionsOfUsers) {
        refuse(fd, "Too many connections.");
        continue;
      }
      ++usersConnections_;
    }
    ++perUser_[uid];
    Connection connection;
    connection.fd.reset(fd);
    connection.peer = {credentials.uid, credentials.gid, credentials.pid};
    connections_.emplace(nextId_++, std::move(connection));
  }
}

std::size_t Server::unfinishedOf(uid_t uid) const {
  const auto it = unfinished_.find(uid);
  return it == unfinished_.end() ? 0 : it->second;
}

void Server::read(int id) {
  Connection& connection = connections_.at(id);
  const uid_t uid = connection.peer.uid;
  char buffer[readChunk];
  while (reading(connection)) {
    const ssize_t n = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      const auto size = static_cast<std::size_t>(n);
      connection.input.append(buffer, size);
      unfinished_[uid] += size;
      unfinishedTotal_ += size;
      if (uid != 0 && (unfinishedOf(uid) > limits_.maxUnfinishedPerUser || unfinishedTotal_ > limits_.maxUnfinishedTotal)) {
        connection.output += lineOf(failure("bad_request", "Too much unfinished input."));
        connection.closing = true;
        break;
      }
      if (connection.input.find('\n') == std::string::npos && connection.input.size() > limits_.maxRequestLine) {
        connection.output += lineOf(failure("bad_request", "request line too long"));
        connection.closing = true;
        break;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // End of input: answer what is complete, then close.
    connection.closing = true;
    break;
  }
  if (connection.closing && !connection.output.empty()) {
    // A refusal: nothing more of this connection is taken as a request.
    unfinished_[uid] -= connection.input.size();
    unfinishedTotal_ -= connection.input.size();
    connection.input.clear();
    write(id);
    return;
  }
  processInput(id);
}

void Server::processInput(int id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& connection = it->second;
  if (connection.waiting || !connection.output.empty()) return;
  const auto newline = connection.input.find('\n');
  if (newline == std::string::npos) {
    if (connection.closing) close(id);  // a last line without its line feed is no request
    return;
  }
  const std::string line = connection.input.substr(0, newline);
  connection.input.erase(0, newline + 1);
  unfinished_[connection.peer.uid] -= newline + 1;
  unfinishedTotal_ -= newline + 1;
  const auto request = foundation::parseObject(line);
  const Peer peer = connection.peer;
  std::optional<Json> response;
  if (!request) {
    response = failure("bad_request", "the request is no JSON object");
  } else {
    handling_ = id;
    answeredWhileHandling_ = false;
    response = handler_.handle(*request, peer, id);
    handling_ = 0;
  }
  it = connections_.find(id);
  if (it == connections_.end()) return;
  if (response) {
    it->second.output += lineOf(*response);
  } else if (!answeredWhileHandling_) {
    it->second.waiting = true;
    return;
  }
  write(id);
}

void Server::write(int id) {
  Connection& connection = connections_.at(id);
  while (!connection.output.empty()) {
    const ssize_t n = ::send(connection.fd.get(), connection.output.data(), connection.output.size(), MSG_NOSIGNAL);
    if (n > 0) {
      connection.output.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close(id);
    return;
  }
  // All sent: the next request may be taken.
  pending_.insert(id);
}

void Server::answer(int id, const Json& answer) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  it->second.output += lineOf(answer);
  it->second.waiting = false;
  if (handling_ == id) answeredWhileHandling_ = true;
  else pending_.insert(id);
}

void Server::processPending() {
  // Handling a request can make more pending; they are taken in the next round.
  for (int round = 0; round < 4 && !pending_.empty(); ++round) {
    const std::set<int> now = std::move(pending_);
    pending_.clear();
    for (const int id : now) {
      const auto it = connections_.find(id);
      if (it == connections_.end()) continue;
      if (!it->second.output.empty()) write(id);
      else processInput(id);
    }
  }
}

void Server::close(int id) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  const uid_t uid = it->second.peer.uid;
  unfinished_[uid] -= it->second.input.size();
  unfinishedTotal_ -= it->second.input.size();
  if (unfinished_[uid] == 0) unfinished_.erase(uid);
  if (--perUser_[uid] == 0) perUser_.erase(uid);
  if (uid != 0) --usersConnections_;
  connections_.erase(it);
  pending_.erase(id);
  handler_.closed(id);
}

}  // namespace macsim::launchd
