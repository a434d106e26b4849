#include "macsim/workspace/channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/process.h"
#include "foundation/testing/testing.h"

namespace macsim::workspace {
namespace {

using foundation::Json;

class Channel : public ::testing::Test {
 protected:
  Channel() { ::mkdir(runtime.c_str(), 0700); }
  ~Channel() override { stopServing(); }

  // Serves `receiver` on a thread, recording what the handlers get.
  void serve(ChannelReceiver& receiver) {
    thread = std::thread([this, &receiver] {
      ChannelHandlers handlers;
      handlers.openURLs = [this](const std::vector<std::string>& urls) {
        std::lock_guard lock(mutex);
        for (const auto& url : urls) events.push_back("url " + url);
      };
      handlers.activate = [this] {
        std::lock_guard lock(mutex);
        events.push_back("activate");
      };
      while (!stop) {
        pollfd p{receiver.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) receiver.serveOne(handlers, 500);
      }
    });
  }
  void stopServing() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }

  vesprin_testing::TempDir dir{"macsim-channel"};
  std::string runtime = dir / "run";
  std::string socket = runtime + "/macsim-launchservices/com.example.app.sock";
  std::thread thread;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST_F(Channel, AnswersTheContractsRequestsAndHandsOverURLsInOrder) {
  auto receiver = ChannelReceiver::listen(runtime, "com.example.app");
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  EXPECT_EQ(receiver->socket(), socket);
  EXPECT_EQ(vesprin_testing::lstatOf(runtime + "/macsim-launchservices").st_mode & 07777, 0700u);
  serve(*receiver);

  auto answer = sendToChannel(socket, Json{{"op", "openURLs"}, {"urls", {"vesprin-server://pair?a=1", "b:c"}}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, (Json{{"ok", true}}));
  ASSERT_TRUE(sendToChannel(socket, Json{{"op", "activate"}}).ok());
  EXPECT_TRUE(vesprin_testing::eventually([&] { return seen().size() == 3; }));
  EXPECT_EQ(seen(), (std::vector<std::string>{"url vesprin-server://pair?a=1", "url b:c", "activate"}));

  static const struct {
    Json request;
    const char* error;
  } refused[] = {
      {Json{{"op", "reveal"}}, "unknown op \"reveal\""},
      {Json{{"urls", {"a:b"}}}, "the request has no \"op\""},
      {Json{{"op", "openURLs"}, {"urls", Json::array()}}, "openURLs needs a non-empty array \"urls\""},
      {Json{{"op", "openURLs"}, {"urls", "a:b"}}, "openURLs needs a non-empty array \"urls\""},
      {Json{{"op", "openURLs"}, {"urls", {"a:b", 3}}}, "every URL must be a string"},
  };
  for (const auto& c : refused) {
    const auto result = sendToChannel(socket, c.request);
    ASSERT_FALSE(result.ok()) << c.request.dump();
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(seen().size(), 3u);
}

TEST_F(Channel, RefusesALineLongerThan64KiBAndSurvivesAProbe) {
  auto receiver = ChannelReceiver::listen(runtime, "com.example.app");
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  serve(*receiver);
  EXPECT_EQ(probeChannel(socket).state, Probe::State::Live);
  EXPECT_EQ(probeChannel(socket).pid, ::getpid());

  const auto tooLong = sendToChannel(socket, Json{{"op", "openURLs"}, {"urls", {std::string(70000, 'a')}}});
  EXPECT_FALSE(tooLong.ok());
  // Sent raw, past the sender's own limit: the receiver answers the refusal and hangs up.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string line = std::string(70 * 1024, 'x');
  (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[256];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(answer, "{\"error\":\"the request line is too long\",\"ok\":false}\n");
  EXPECT_TRUE(sendToChannel(socket, Json{{"op", "activate"}}).ok());
}

TEST_F(Channel, OneInstanceReceivesADeadSocketIsReplacedAndOnlyOurOwnIsRemoved) {
  {
    auto first = ChannelReceiver::listen(runtime, "com.example.app");
    ASSERT_TRUE(first.ok()) << first.error();
    const auto second = ChannelReceiver::listen(runtime, "com.example.app");
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(ChannelReceiver::alreadyReceiving(second.error())) << second.error();
  }
  EXPECT_EQ(probeChannel(socket).state, Probe::State::Missing);

  // A socket file nobody listens on any more (an instance that crashed).
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  EXPECT_EQ(probeChannel(socket).state, Probe::State::Dead);
  auto receiver = ChannelReceiver::listen(runtime, "com.example.app");
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  EXPECT_EQ(probeChannel(socket).state, Probe::State::Live);

  // Replaced under it by someone else: its end leaves the other's file alone.
  ::unlink(socket.c_str());
  vesprin_testing::writeFile(socket, "someone else's");
  { ChannelReceiver gone = std::move(*receiver); }
  EXPECT_EQ(vesprin_testing::readFile(socket), "someone else's");
}

TEST_F(Channel, RefusesADirectoryThatIsNotPrivate) {
  const std::string channels = runtime + "/macsim-launchservices";
  ::mkdir(channels.c_str(), 0755);
  ::chmod(channels.c_str(), 0755);
  EXPECT_FALSE(channelDirectory(runtime, true).ok());
  EXPECT_FALSE(ChannelReceiver::listen(runtime, "com.example.app").ok());
  ::rmdir(channels.c_str());
  ASSERT_EQ(::symlink(dir.path().c_str(), channels.c_str()), 0);
  EXPECT_FALSE(channelDirectory(runtime, true).ok());
  EXPECT_FALSE(channelDirectory("", true).ok());
  EXPECT_FALSE(ChannelReceiver::listen(runtime, "../escape").ok());
}

class ChannelAsRoot : public vesprin_testing::RootTest {
  std::string whyRoot() const override { return "it connects as another user"; }
};

TEST_F(ChannelAsRoot, AnotherUsersPeerGetsNoAnswer) {
  vesprin_testing::TempDir dir{"macsim-channel"};
  const std::string runtime = dir / "run";
  ::mkdir(runtime.c_str(), 0700);
  auto receiver = ChannelReceiver::listen(runtime, "com.example.app");
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  // Open the way in, as a mistake elsewhere might: the peer check must still hold.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(runtime.c_str(), 0755);
  ::chmod((runtime + "/macsim-launchservices").c_str(), 0755);
  ::chmod(receiver->socket().c_str(), 0777);
  std::atomic<bool> handled{false};
  std::thread server([&] {
    ChannelHandlers handlers;
    handlers.activate = [&] { handled = true; };
    pollfd p{receiver->fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) > 0) receiver->serveOne(handlers);
  });
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, receiver->socket().c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    const char request[] = "{\"op\":\"activate\"}\n";
    (void)!::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char buffer[64];
    ::_exit(::recv(fd, buffer, sizeof buffer, 0) <= 0 ? 0 : 4);  // closed, or reset over the unread request
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  server.join();
  EXPECT_EQ(foundation::decodeWaitStatus(status), 0);
  EXPECT_FALSE(handled);
}

}  // namespace
}  // namespace macsim::workspace
