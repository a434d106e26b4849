#include "macsim/workspace/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/errors.h"

namespace macsim::workspace {

namespace {

using foundation::fail;
using foundation::Json;
using foundation::UniqueFd;

constexpr const char* alreadyReceivingMarker = "another instance already receives at ";

bool addressOf(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A connected socket to `path`, or errno set and an invalid descriptor.
UniqueFd connectTo(const std::string& path) {
  sockaddr_un address;
  if (!addressOf(path, address)) {
    errno = ENAMETOOLONG;
    return UniqueFd{};
  }
  UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!fd.valid()) return fd;
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    const int saved = errno;
    fd.reset();
    errno = saved;
    return fd;
  }
  return fd;
}

std::optional<ucred> peerOf(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials;
}

int millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

enum class LineRead { Line, Closed, TooLong, TimedOut, Failed };

// Reads up to and without the first line feed, at most `limit` bytes before it.
LineRead readLine(int fd, std::size_t limit, int timeoutMs, std::string& line) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string received;
  char buffer[8192];
  while (true) {
    const auto newline = received.find('\n');
    if (newline != std::string::npos) {
      if (newline > limit) return LineRead::TooLong;
      line = received.substr(0, newline);
      return LineRead::Line;
    }
    if (received.size() > limit) return LineRead::TooLong;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, millisecondsLeft(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return LineRead::Failed;
    }
    if (ready == 0) return LineRead::TimedOut;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return LineRead::Failed;
    }
    if (n == 0) return LineRead::Closed;
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

Json refusal(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

}  // namespace

bool validBundleIdentifier(const std::string& identifier) {
  if (identifier.empty() || identifier.size() > 200 || identifier.front() == '.') return false;
  for (unsigned char c : identifier)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

foundation::Result<std::string> channelDirectory(const std::string& runtimeDirectory, bool create) {
  if (runtimeDirectory.empty()) return fail("XDG_RUNTIME_DIR is not set");
  const std::string path = runtimeDirectory + "/macsim-launchservices";
  if (create && ::mkdir(path.c_str(), 0700) == 0) {
    // The umask may have taken bits we need.
    ::chmod(path.c_str(), 0700);
  }
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!fd.valid()) return fail(foundation::errnoMessage("cannot use " + path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(foundation::errnoMessage("cannot use " + path));
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700)
    return fail("refusing " + path + ": it must be a directory of this user with mode 0700");
  return path;
}

std::string channelSocket(const std::string& directory, const std::string& identifier) {
  return directory + "/" + identifier + ".sock";
}

Probe probeChannel(const std::string& socket) {
  Probe probe;
  struct stat st {};
  if (::lstat(socket.c_str(), &st) != 0) return probe;
  probe.state = Probe::State::Dead;
  if (!S_ISSOCK(st.st_mode)) return probe;
  UniqueFd fd = connectTo(socket);
  if (!fd.valid()) return probe;
  const auto peer = peerOf(fd.get());
  if (!peer) return probe;
  probe.state = Probe::State::Live;
  probe.pid = peer->pid;
  probe.uid = peer->uid;
  return probe;
}

foundation::Result<Json> sendToChannel(const std::string& socket, const Json& request, int timeoutMs) {
  const auto line = foundation::jsonLine(request);
  if (!line) return fail("the request is not valid UTF-8");
  if (line->size() > maxChannelLine) return fail("the request is too long");
  UniqueFd fd = connectTo(socket);
  if (!fd.valid()) return fail(foundation::errnoMessage("cannot connect to " + socket));
  const auto peer = peerOf(fd.get());
  if (!peer || peer->uid != ::geteuid()) return fail("the instance at " + socket + " belongs to another user");
  if (!sendAll(fd.get(), *line)) return fail(foundation::errnoMessage("cannot send to " + socket));
  std::string answerLine;
  switch (readLine(fd.get(), maxChannelLine, timeoutMs, answerLine)) {
    case LineRead::Line:
      break;
    case LineRead::TimedOut:
      return fail("the application at " + socket + " did not answer in time");
    case LineRead::TooLong:
      return fail("the application at " + socket + " answered too long a line");
    default:
      return fail("the application at " + socket + " closed the connection without an answer");
  }
  auto answer = foundation::parseObject(answerLine);
  if (!answer) return fail("the application at " + socket + " answered no JSON object");
  if (foundation::boolMember(*answer, "ok") != true)
    return fail(foundation::stringMember(*answer, "error").value_or("the application refused the request"));
  return std::move(*answer);
}

Json answerChannelRequest(const Json& request, const ChannelHandlers& handlers) {
  const auto op = foundation::stringMember(request, "op");
  if (op == "openURLs") {
    const auto it = request.find("urls");
    if (it == request.end() || !it->is_array() || it->empty())
      return refusal("openURLs needs a non-empty array \"urls\"");
    std::vector<std::string> urls;
    for (const auto& url : *it) {
      if (!url.is_string()) return refusal("every URL must be a string");
      urls.push_back(url.get<std::string>());
    }
    if (handlers.openURLs) handlers.openURLs(urls);
    return Json{{"ok", true}};
  }
  if (op == "activate") {
    if (handlers.activate) handlers.activate();
    return Json{{"ok", true}};
  }
  if (handlers.other) {
    if (auto answer = handlers.other(request)) return std::move(*answer);
  }
  return refusal(op ? "unknown op \"" + *op + "\"" : std::string("the request has no \"op\""));
}

Json answerChannelLine(std::string_view line, const ChannelHandlers& handlers) {
  const auto request = foundation::parseObject(line);
  return request ? answerChannelRequest(*request, handlers) : refusal("the request is no JSON object");
}

foundation::Result<ChannelReceiver> ChannelReceiver::listen(const std::string& runtimeDirectory,
                                                            const std::string& identifier) {
  if (!validBundleIdentifier(identifier)) return fail("no usable bundle identifier: \"" + identifier + "\"");
  const auto directory = channelDirectory(runtimeDirectory, true);
  if (!directory.ok()) return fail(directory.error());
  const std::string path = channelSocket(*directory, identifier);
  sockaddr_un address;
  if (!addressOf(path, address)) return fail("socket path too long: " + path);

  for (int attempt = 0; attempt < 3; ++attempt) {
    const Probe probe = probeChannel(path);
    if (probe.state == Probe::State::Live) return fail(alreadyReceivingMarker + path);
    if (probe.state == Probe::State::Dead && ::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail(foundation::errnoMessage("cannot remove the dead socket " + path));
    UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (!fd.valid()) return fail(foundation::errnoMessage("socket"));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (errno == EADDRINUSE) continue;  // another instance got there in between: look again
      return fail(foundation::errnoMessage("cannot listen at " + path));
    }
    ::chmod(path.c_str(), 0600);
    if (::listen(fd.get(), 16) != 0) return fail(foundation::errnoMessage("cannot listen at " + path));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(foundation::errnoMessage("cannot listen at " + path));
    return ChannelReceiver(std::move(fd), path, st.st_ino);
  }
  return fail("cannot listen at " + path + ": the socket keeps changing");
}

bool ChannelReceiver::alreadyReceiving(const std::string& error) {
  return error.rfind(alreadyReceivingMarker, 0) == 0;
}

ChannelReceiver::ChannelReceiver(UniqueFd listener, std::string socket, ino_t inode)
    : listener_(std::move(listener)), socket_(std::move(socket)), inode_(inode) {}

ChannelReceiver::~ChannelReceiver() {
  if (!listener_.valid()) return;
  // Only our own socket file: a later instance may have replaced a socket we no longer serve.
  struct stat st {};
  if (::lstat(socket_.c_str(), &st) == 0 && st.st_ino == inode_ && S_ISSOCK(st.st_mode)) ::unlink(socket_.c_str());
}

void ChannelReceiver::serveOne(const ChannelHandlers& handlers, int timeoutMs) {
  UniqueFd peer{::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)};
  if (!peer.valid()) return;
  const auto credentials = peerOf(peer.get());
  if (!credentials || credentials->uid != ::geteuid()) return;
  std::string line;
  switch (readLine(peer.get(), maxChannelLine, timeoutMs, line)) {
    case LineRead::Line:
      break;
    case LineRead::TooLong:
      if (const auto refused = foundation::jsonLine(refusal("the request line is too long")))
        sendAll(peer.get(), *refused);
      return;
    default:
      return;
  }
  // The answer goes out first; the application acts on the request after it, as it would on
  // an event delivered to its main loop.
  std::vector<std::function<void()>> deferred;
  ChannelHandlers later;
  if (handlers.openURLs)
    later.openURLs = [&](const std::vector<std::string>& urls) {
      deferred.push_back([&handlers, urls] { handlers.openURLs(urls); });
    };
  if (handlers.activate) later.activate = [&] { deferred.push_back([&handlers] { handlers.activate(); }); };
  later.other = handlers.other;
  if (const auto text = foundation::jsonLine(answerChannelLine(line, later))) sendAll(peer.get(), *text);
  peer.reset();
  for (const auto& action : deferred) action();
}

}  // namespace macsim::workspace
