#include "menubar-app/platform/linux/launch_services_receiver.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/errors.h"
#include "foundation/json.h"

namespace platform {

namespace {

using foundation::Json;

// A connection that sends no whole line in this time is dropped.
constexpr int idleTimeoutMs = 10000;

std::string errorReply(const std::string& error) {
  return Json{{"ok", false}, {"error", error}}.dump() + "\n";
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether something answers at `path`.
bool live(const sockaddr_un& address) {
  foundation::UniqueFd probe{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  return probe.valid() && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

LaunchServicesRequest readLaunchServicesRequest(std::string_view line) {
  LaunchServicesRequest request;
  const auto object = foundation::parseObject(line);
  const auto op = object ? foundation::stringMember(*object, "op") : std::nullopt;
  if (!op) {
    request.reply = errorReply("bad request: not a JSON object with an \"op\"");
    return request;
  }
  if (*op == "activate") {
    request.kind = LaunchServicesRequest::Kind::activate;
    request.reply = "{\"ok\":true}\n";
    return request;
  }
  if (*op != "openURLs") {
    request.reply = errorReply("unknown op: " + *op);
    return request;
  }
  const auto urls = object->find("urls");
  if (urls == object->end() || !urls->is_array() || urls->empty()) {
    request.reply = errorReply("bad request: \"urls\" must be a non-empty array of strings");
    return request;
  }
  for (const auto& url : *urls) {
    if (!url.is_string()) {
      request.urls.clear();
      request.reply = errorReply("bad request: \"urls\" must be a non-empty array of strings");
      return request;
    }
    request.urls.push_back(url.get<std::string>());
  }
  request.kind = LaunchServicesRequest::Kind::openURLs;
  request.reply = "{\"ok\":true}\n";
  return request;
}

LaunchServicesReceiver::LaunchServicesReceiver(std::string bundleIdentifier, std::string runtimeDirectory)
    : bundleIdentifier_(std::move(bundleIdentifier)), runtimeDirectory_(std::move(runtimeDirectory)) {}

LaunchServicesReceiver::~LaunchServicesReceiver() {
  connections_.clear();
  if (listener_.valid()) {
    listenerNotifier_.reset();
    listener_.reset();
    // Only our own socket: a later instance's would be live, and it is not ours to remove.
    ::unlink(socketPath_.c_str());
  }
}

foundation::Status LaunchServicesReceiver::start(std::function<void(const std::vector<std::string>&)> open,
                                                 std::function<void()> activate) {
  using foundation::fail;
  std::string runtime = runtimeDirectory_;
  if (runtime.empty()) {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (value == nullptr || *value != '/') return fail("no XDG_RUNTIME_DIR to receive URLs in");
    runtime = value;
  }
  const std::string directory = runtime + "/macsim-launchservices";
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(foundation::errnoMessage("cannot make " + directory));
  struct stat st;
  if (::lstat(directory.c_str(), &st) != 0) return fail(foundation::errnoMessage(directory));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0700)
    return fail(directory + " is not a directory of this user's alone (mode 0700)");

  socketPath_ = directory + "/" + bundleIdentifier_ + ".sock";
  sockaddr_un address;
  if (!fillAddress(socketPath_, address)) return fail("socket path too long: " + socketPath_);
  if (::lstat(socketPath_.c_str(), &st) == 0) {
    if (live(address)) return fail("another instance receives URLs at " + socketPath_);
    if (!S_ISSOCK(st.st_mode)) return fail(socketPath_ + " is no socket");
    ::unlink(socketPath_.c_str());
  }
  foundation::UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (!fd.valid()) return fail(foundation::errnoMessage("socket"));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail(foundation::errnoMessage("cannot listen at " + socketPath_));
  if (::listen(fd.get(), 16) != 0) {
    ::unlink(socketPath_.c_str());
    return fail(foundation::errnoMessage("listen"));
  }
  listener_ = std::move(fd);
  open_ = std::move(open);
  activate_ = std::move(activate);
  listenerNotifier_ = std::make_unique<QSocketNotifier>(listener_.get(), QSocketNotifier::Read);
  QObject::connect(listenerNotifier_.get(), &QSocketNotifier::activated, this, [this] { accept(); });
  return {};
}

void LaunchServicesReceiver::accept() {
  for (;;) {
    foundation::UniqueFd peer{::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)};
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

void LaunchServicesReceiver::read(int fd) {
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
  // Handed over after the answers have gone, each batch in order.
  for (const auto& request : requests) {
    if (request.kind == LaunchServicesRequest::Kind::openURLs && open_) {
      QTimer::singleShot(0, this, [this, urls = request.urls] { open_(urls); });
    } else if (request.kind == LaunchServicesRequest::Kind::activate && activate_) {
      QTimer::singleShot(0, this, [this] { activate_(); });
    }
  }
  // A line too long is refused and the connection closed; what is left without a line feed at
  // the end is no request.
  if (refused || ended) close(fd);
}

void LaunchServicesReceiver::close(int fd) {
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
