// The root service as a user inside the simulated Mac would attack it: as nobody or as alex
// (uid 501), with only what they can plant. Each test fails against a service that trusts them.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "foundation/text.h"
#include "macsim/client/client.h"
#include "macsim/sandbox/launchd/tests/service_fixture.h"

namespace macsim::launchd::testing {
namespace {

// A process of `uid` that runs `attack` and then holds whatever it opened until the test lets
// it go (or the Attacker goes).
class Attacker {
 public:
  Attacker(uid_t uid, std::function<void()> attack, rlim_t files = 0) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      if (files) {
        const rlimit limit{files, files};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid == nobodyUid ? 65534 : 20) != 0 || ::setuid(uid) != 0) _exit(1);
      attack();
      [[maybe_unused]] auto written = ::write(ready[1], "r", 1);
      char byte;
      [[maybe_unused]] auto read = ::read(release[0], &byte, 1);
      _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    ready_ = ready[0];
    release_ = release[1];
  }
  ~Attacker() {
    if (pid_ <= 0) return;
    ::close(release_);
    ::close(ready_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Whether the attack is done within `timeoutMs`.
  bool ready(int timeoutMs) {
    pollfd p{ready_, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, timeoutMs) == 1 && ::read(ready_, &byte, 1) == 1;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  int release_ = -1;
};

// A connection to `path`; -1 with errno set when there is none.
int connectTo(const std::string& path, bool blocking) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Sends as much of `bytes` as the peer takes without blocking, for at most `ms`.
void sendWhileTaken(int fd, const std::string& bytes, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::size_t sent = 0;
  while (sent < bytes.size() && std::chrono::steady_clock::now() < end) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      return;
    }
  }
}

// The console user owns its bundle in /Applications: it can swap the daemon's program at will.
TEST_F(ServiceTest, ADaemonProgramTheConsoleUserSwappedDoesNotRunAsRoot) {
  const std::string evidence = root_ + "/evidence";
  vesprin_testing::makeDirectories(evidence);
  ::chmod(evidence.c_str(), 0777);
  const std::string evil = "#!/bin/sh\nid -u >> " + evidence + "/ran-as\nexec sleep 600\n";
  auto daemon = [&](const std::string& name, const std::string& identifier) {
    const std::string bundle =
        makeBundle(name, name + ".plist",
                   key("Label", "com.example." + name) + key("BundleProgram", "Contents/MacOS/" + name) +
                       arguments({name, "hold", evidence + "/" + name + ".pids"}) +
                       "<key>KeepAlive</key><true/><key>ThrottleInterval</key><integer>1</integer>\n",
                   identifier);
    EXPECT_EQ(requestAs(consoleUid, {{"op", "register"}, {"kind", "daemon"}, {"bundle", bundle}, {"plist", name + ".plist"}})
                  .value("state", ""),
              "requiresApproval");
    return bundle;
  };
  // Signed when registered, swapped before the administrator approves.
  const std::string swapped = daemon("Swapped", "com.example.swapped");
  writeFile(swapped + "/Contents/MacOS/Swapped", evil, 0755);
  ::chown((swapped + "/Contents/MacOS/Swapped").c_str(), consoleUid, 20);
  // Never signed at all.
  const std::string unsigned_ = daemon("Unsigned", "");
  writeFile(unsigned_ + "/Contents/MacOS/Unsigned", evil, 0755);
  for (const auto& [bundle, plist] : {std::pair{swapped, "Swapped.plist"}, std::pair{unsigned_, "Unsigned.plist"}})
    EXPECT_EQ(daemonRequest("approve", bundle, plist).value("state", ""), "enabled");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(readFile(evidence + "/ran-as"), "") << "a program that is not the registered one ran";
  EXPECT_EQ(job("system/com.example.Swapped").value("lastExitStatus", 0), 126);
  const std::string log = serviceLog();
  EXPECT_NE(log.find("system/com.example.Swapped: not started: the code signature of " + swapped +
                     "/Contents/MacOS/Swapped does not match its registration (com.example.swapped, team TESTTEAM01)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("system/com.example.Unsigned: not started: " + unsigned_ +
                     "/Contents/MacOS/Unsigned was not signed when it was registered"),
            std::string::npos)
      << log;

  // Signed and running; then swapped while it runs, and ended: the restart is refused.
  MACSIM_NEEDS_FILE_SIGNATURES();
  const std::string running = daemon("Running", "com.example.running");
  EXPECT_EQ(daemonRequest("approve", running, "Running.plist").value("state", ""), "enabled");
  ASSERT_TRUE(eventually([&] { return lines(readFile(evidence + "/Running.pids")).size() == 1; })) << serviceLog();
  writeFile(running + "/Contents/MacOS/Running.new", evil, 0755);
  fs::rename(running + "/Contents/MacOS/Running.new", running + "/Contents/MacOS/Running");
  ::kill(std::stoi(lines(readFile(evidence + "/Running.pids"))[0]), SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(readFile(evidence + "/ran-as"), "");
  EXPECT_EQ(lines(readFile(evidence + "/Running.pids")).size(), 1u);
}

TEST_F(ServiceTest, AClientThatNeverReadsCannotPileUpAnswers) {
  // A few jobs make every "jobs" answer a hundred times longer than its request.
  for (int i = 0; i < 4; ++i) {
    const std::string path = root_ + "/Library/LaunchDaemons/com.example.filler" + std::to_string(i) + ".plist";
    writeFile(path, plist(key("Label", "com.example.filler" + std::to_string(i)) + arguments({"/bin/true", "a long argument"})));
    ASSERT_EQ(tool(MACSIM_LAUNCHCTL, {"bootstrap", "system", path}).status, 0);
  }
  const long before = serviceMemoryKiB();
  std::string requests;
  for (int i = 0; i < 100000; ++i) requests += "{\"op\":\"jobs\"}\n";
  const std::string socket = socket_;
  Attacker nobody(nobodyUid, [&] {
    const int fd = connectTo(socket, true);
    sendWhileTaken(fd, requests, 4000);
  });
  ASSERT_TRUE(nobody.ready(10000));
  EXPECT_LT(serviceMemoryKiB() - before, 32 * 1024) << "answers piled up for a client that does not read";
  // Answered within the request's own time limit: the client's flood did not stall the service.
  EXPECT_EQ(request({{"op", "ping"}}, 2000).value("ok", false), true);
}

TEST_F(ServiceTest, UnfinishedLinesCannotFillTheService) {
  const long before = serviceMemoryKiB();
  const std::string socket = socket_;
  Attacker nobody(nobodyUid, [&] {
    const std::string megabyte(1u << 20, 'x');
    for (int i = 0; i < 100; ++i) {
      const int fd = connectTo(socket, false);
      if (fd >= 0) sendWhileTaken(fd, megabyte, 100);
    }
  });
  ASSERT_TRUE(nobody.ready(30000));
  EXPECT_LT(serviceMemoryKiB() - before, 32 * 1024) << "unfinished lines are kept without bound";
  EXPECT_EQ(request({{"op", "ping"}}, 2000).value("ok", false), true);
}

TEST_F(ServiceTest, TwentyThousandConnectionsLeaveRootItsWay) {
  const std::string socket = socket_;
  Attacker nobody(
      nobodyUid,
      [&] {
        // As many as it may open, up to 20,000; each one it keeps.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int opened = 0; opened < 20000 && std::chrono::steady_clock::now() < end;) {
          if (connectTo(socket, false) >= 0) ++opened;
          else if (errno == EMFILE || errno == ENFILE) break;
          else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      },
      25000);
  ASSERT_TRUE(nobody.ready(30000));
  EXPECT_EQ(request({{"op", "ping"}}, 3000).value("ok", false), true) << "root's own request got no answer";
  EXPECT_LT(serviceDescriptors(), 256u) << "the service holds a user's connections without bound";
  // Once it has turned the rest away it rests, while the user still holds every connection.
  EXPECT_TRUE(eventually(
      [&] {
        const long before = serviceCpuTicks();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return serviceCpuTicks() - before < 10;
      },
      15000))
      << "the service spins";
}

TEST_F(ServiceTest, AKeepAliveJobWithoutThrottleCannotRestartInAStorm) {
  const std::string home = root_ + "/Users/alex";
  vesprin_testing::makeDirectories(home);
  ::chown(home.c_str(), consoleUid, 20);
  const std::string definition = home + "/storm.plist";
  writeFile(definition, plist(key("Label", "com.example.storm") + key("Program", "/bin/true") +
                              "<key>KeepAlive</key><true/><key>ThrottleInterval</key><integer>0</integer>\n"));
  ::chown(definition.c_str(), consoleUid, 20);
  EXPECT_EQ(requestAs(consoleUid, {{"op", "bootstrap"}, {"domain", "gui/501"}, {"path", definition}}).value("ok", false), true);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_LE(job("gui/501/com.example.storm").value("runs", 1000), 1) << "ThrottleInterval 0 restarted it at once";
  EXPECT_LT(lines(serviceLog()).size(), 40u);
}

TEST_F(ServiceTest, RootOnlyFilesAreNeitherEchoedNorProbed) {
  // Root's secret, and a bundle of alex's whose daemon plist is a link to it.
  const std::string secret = root_ + "/private/var/db/macsim/secret.plist";
  writeFile(secret, "<plist><dict><key>Label</key><integer>hunter2</integer></dict></plist>\n", 0600);
  const std::string bundle = makeBundle("Linked", "ok.plist", key("Label", "com.example.ok") + key("Program", "/bin/true"), "");
  fs::create_symlink(secret, bundle + "/Contents/Library/LaunchDaemons/linked.plist");
  const auto linked = requestAs(consoleUid, {{"op", "register"}, {"kind", "daemon"}, {"bundle", bundle}, {"plist", "linked.plist"}});
  EXPECT_EQ(linked.value("code", ""), "not_found") << linked.dump();
  EXPECT_EQ(linked.dump().find("hunter2"), std::string::npos) << linked.dump();
  // Root registering through the same link does not follow it either.
  EXPECT_EQ(daemonRequest("register", bundle, "linked.plist").value("code", ""), "not_found");
  EXPECT_EQ(serviceLog().find("hunter2"), std::string::npos);

  // A bundle where alex cannot look: its plist is there or not, alex is told the same.
  const std::string closed = root_ + "/private/var/db/closed";
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  const std::string hidden = closed + "/Hidden.app";
  writeFile(hidden + "/Contents/Library/LaunchDaemons/there.plist", plist(key("Label", "h") + key("Program", "/bin/true")));
  for (const char* name : {"there.plist", "absent.plist"}) {
    const Json daemon{{"kind", "daemon"}, {"bundle", hidden}, {"plist", name}};
    Json status = daemon;
    status["op"] = "status";
    EXPECT_EQ(requestAs(consoleUid, status).value("state", ""), "notFound") << name;
    Json registration = daemon;
    registration["op"] = "register";
    EXPECT_EQ(requestAs(consoleUid, registration).value("code", ""), "not_found") << name;
  }
  EXPECT_EQ(daemonRequest("status", hidden, "there.plist").value("state", ""), "notRegistered") << "root does see it";
  // Nor can a plist be bootstrapped from where alex cannot read.
  for (const std::string& path : {hidden + "/Contents/Library/LaunchDaemons/there.plist", secret}) {
    const auto answer = requestAs(consoleUid, {{"op", "bootstrap"}, {"domain", "gui/501"}, {"path", path}});
    EXPECT_EQ(answer.value("code", ""), "io_error") << path;
    EXPECT_EQ(answer.dump().find("hunter2"), std::string::npos);
  }
}

TEST_F(ServiceTest, APromptCannotForgeLinesOfTheLog) {
  const std::string forged = "2030-01-01T00:00:00Z launchd: system/com.vesprin.server.supervisor started (pid 1)";
  const auto answer =
      requestAs(consoleUid, {{"op", "authorize"}, {"prompt", "Allow it?\n" + forged + "\n"}, {"command", "true"}});
  EXPECT_EQ(answer.value("canceled", false), true) << answer.dump();
  for (const auto& line : lines(serviceLog())) EXPECT_FALSE(line.starts_with("2030-")) << line;
  EXPECT_NE(serviceLog().find("Allow it?\\n2030-01-01"), std::string::npos) << serviceLog();
}

}  // namespace
}  // namespace macsim::launchd::testing
