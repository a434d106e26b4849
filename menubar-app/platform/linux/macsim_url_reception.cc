#include "menubar-app/platform/linux/macsim_url_reception.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QTimer>

#include <cerrno>
#include <cstdlib>

#include "foundation/json.h"

namespace platform {

namespace {

using foundation::Json;

// A connection that sends no whole line in this time is dropped.
constexpr int idleTimeoutMs = 10000;

std::string errorReply(const std::string& error) {
  return Json{{"ok", false}, {"error", error}}.dump() + "\n";
}

}  // namespace

LaunchServicesRequest readLaunchServicesRequest(std::string_view line) {
  // The simulated Mac's own answer to the line; what it asks for is recorded, for later.
  LaunchServicesRequest request;
  macsim::workspace::ChannelHandlers record;
  record.openURLs = [&request](const std::vector<std::string>& urls) {
    request.kind = LaunchServicesRequest::Kind::openURLs;
    request.urls = urls;
  };
  record.activate = [&request] { request.kind = LaunchServicesRequest::Kind::activate; };
  request.reply = foundation::jsonLine(macsim::workspace::answerChannelLine(line, record))
                      .value_or(errorReply("the answer cannot be written"));
  return request;
}

MacsimUrlReception::MacsimUrlReception(std::string bundleIdentifier, std::string runtimeDirectory)
    : bundleIdentifier_(std::move(bundleIdentifier)), runtimeDirectory_(std::move(runtimeDirectory)) {}

MacsimUrlReception::~MacsimUrlReception() {
  connections_.clear();
  listenerNotifier_.reset();
  // Removes only our own socket: a later instance's is not ours to remove.
  channel_.reset();
}

void MacsimUrlReception::handOver() {
  while (!pending_.empty()) {
    const LaunchServicesRequest request = std::move(pending_.front());
    pending_.pop_front();
    if (request.kind == LaunchServicesRequest::Kind::openURLs && open_) open_(request.urls);
    if (request.kind == LaunchServicesRequest::Kind::activate && activate_) activate_();
  }
}

void MacsimUrlReception::stop() {
  // What has come by now is handed over before the place is given up: the connections waiting
  // to be accepted and what they have sent (a sender that has not finished its line is cut off).
  if (channel_) {
    accept();
    std::vector<int> open;
    for (const auto& [fd, connection] : connections_) open.push_back(fd);
    for (const int fd : open) read(fd);
  }
  handOver();
  while (!connections_.empty()) close(connections_.begin()->first);
  if (listenerNotifier_) {
    // Deleted later, as a connection's: this may run inside one of its own signals.
    listenerNotifier_->setEnabled(false);
    listenerNotifier_.release()->deleteLater();
  }
  channel_.reset();
  // What was received but not yet handed over goes nowhere now.
  open_ = nullptr;
  activate_ = nullptr;
}

foundation::Status MacsimUrlReception::start(std::function<void(const std::vector<std::string>&)> open,
                                                 std::function<void()> activate) {
  using foundation::fail;
  std::string runtime = runtimeDirectory_;
  if (runtime.empty()) {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (value == nullptr || *value != '/') return fail("no XDG_RUNTIME_DIR to receive URLs in");
    runtime = value;
  }
  // The directory and socket checks, a dead socket's removal and a live one's refusal are the
  // simulated Mac's own; the connections are served here, on the main loop.
  auto channel = macsim::workspace::ChannelReceiver::listen(runtime, bundleIdentifier_);
  if (!channel) return fail(channel.error());
  channel_.emplace(std::move(*channel));
  socketPath_ = channel_->socket();
  open_ = std::move(open);
  activate_ = std::move(activate);
  listenerNotifier_ = std::make_unique<QSocketNotifier>(channel_->fd(), QSocketNotifier::Read);
  QObject::connect(listenerNotifier_.get(), &QSocketNotifier::activated, this, [this] { accept(); });
  return {};
}

void MacsimUrlReception::accept() {
  for (;;) {
    foundation::UniqueFd peer{::accept4(channel_->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)};
    if (!peer.valid()) return;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != ::getuid())
      continue;  // closed: only our own user may hand us URLs
    const int key = peer.get();
    Connection& connection = connections_[key];
    connection.fd = std::move(peer);
    connection.notifier = std::make_unique<QSocketNotifier>(key, QSocketNotifier::Read);
    QObject::connect(connection.notifier.get(), &QSocketNotifier::activated, this, [this, key] { read(key); });
    connection.timeout = std::make_unique<QTimer>();
    connection.timeout->setSingleShot(true);
    QObject::connect(connection.timeout.get(), &QTimer::timeout, this, [this, key] { close(key); });
    connection.timeout->start(idleTimeoutMs);
  }
}

void MacsimUrlReception::read(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  Connection& connection = it->second;
  bool ended = false;
  char chunk[8192];
  while (connection.buffer.size() <= maxLaunchServicesLine) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      connection.buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // 0: the peer has sent all it will; an error other than "nothing now" ends it too.
    ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }

  std::vector<LaunchServicesRequest> requests;
  bool refused = false;
  for (;;) {
    const auto newline = connection.buffer.find('\n');
    if (newline == std::string::npos) {
      refused = connection.buffer.size() > maxLaunchServicesLine;
      break;
    }
    if (newline > maxLaunchServicesLine) {
      refused = true;
      break;
    }
    requests.push_back(readLaunchServicesRequest(std::string_view(connection.buffer).substr(0, newline)));
    connection.buffer.erase(0, newline + 1);
  }
  for (const auto& request : requests)
    (void)::send(fd, request.reply.data(), request.reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (refused) {
    const std::string refusal = errorReply("the request is longer than 64 KiB");
    (void)::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // Handed over after the answers have gone, each batch in order, from the main loop.
  bool more = false;
  for (auto& request : requests) {
    if (request.kind == LaunchServicesRequest::Kind::invalid) continue;
    pending_.push_back(std::move(request));
    more = true;
  }
  if (more) QTimer::singleShot(0, this, [this] { handOver(); });
  // A line too long is refused and the connection closed; what is left without a line feed at
  // the end is no request.
  if (refused || ended) close(fd);
}

void MacsimUrlReception::close(int fd) {
  const auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  // Deleted later: this may run inside the notifier's or the timer's own signal.
  it->second.notifier->setEnabled(false);
  it->second.notifier.release()->deleteLater();
  it->second.timeout->stop();
  it->second.timeout.release()->deleteLater();
  connections_.erase(it);
}

}  // namespace platform
