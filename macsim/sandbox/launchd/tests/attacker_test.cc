// The root service as a user inside the simulated Mac would attack it: as nobody or as alex
// (uid 501), with only what they can plant. Each test fails against a service that trusts them.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "foundation/text.h"
#include "macsim/client/client.h"
#include "macsim/sandbox/launchd/job_table.h"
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

// As the application ships its daemon: a program of its own signature beside the main
// executable, named by a plist in the bundle; all of it alex's, sealed by the developer.
std::string daemonBundle(ServiceTest& test, const std::string& root, const std::string& name, const std::string& body,
                         const std::function<void(const std::string&, const std::string&)>& sign) {
  const std::string bundle = root + "/Applications/" + name + ".app";
  writeFile(bundle + "/Contents/Info.plist", "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>" +
                                                 key("CFBundleExecutable", name) +
                                                 key("CFBundleIdentifier", "com.example." + name) + "</dict></plist>\n");
  writeFile(bundle + "/Contents/Library/LaunchDaemons/" + name + ".plist", plist(body));
  const std::string program = readFile(root + "/programs/job.sh");
  writeFile(bundle + "/Contents/MacOS/" + name, program, 0755);
  writeFile(bundle + "/Contents/MacOS/Helper", program, 0755);
  sign(bundle + "/Contents/MacOS/Helper", "com.example." + name + ".helper");
  sign(bundle, "com.example." + name);
  for (const auto& entry : fs::recursive_directory_iterator(bundle)) ::lchown(entry.path().c_str(), consoleUid, 20);
  ::lchown(bundle.c_str(), consoleUid, 20);
  (void)test;
  return bundle;
}

// alex owns the bundle of a registered daemon (as the installed copy must be). The first pass
// of such an attack planted a FIFO as the job's StandardOutPath, so root's launch waited in its
// open after the check, while alex rewrote the checked program in place; and the plist, which
// the check did not cover, is read again at every boot.
TEST_F(ServiceTest, WhatRunsAsRootIsWhatTheSealHolds) {
  MACSIM_NEEDS_FILE_SIGNATURES();
  const std::string evidence = root_ + "/evidence";
  fs::create_directories(evidence);
  ::chmod(evidence.c_str(), 0777);
  const std::string ranAs = evidence + "/ran-as";
  const auto sign = [this](const std::string& path, const std::string& identifier) { this->sign(path, identifier); };
  const auto daemon = [&](const std::string& name, const std::string& extra) {
    const std::string bundle =
        daemonBundle(*this, root_, name,
                     key("Label", "com.example." + name) + key("BundleProgram", "Contents/MacOS/Helper") +
                         arguments({"Helper", "hold", evidence + "/" + name + ".pids"}) +
                         "<key>KeepAlive</key><true/><key>ThrottleInterval</key><integer>1</integer>\n" + extra,
                     sign);
    EXPECT_EQ(requestAs(consoleUid, {{"op", "register"}, {"kind", "daemon"}, {"bundle", bundle}, {"plist", name + ".plist"}})
                  .value("state", ""),
              "requiresApproval");
    return bundle;
  };
  const std::string evil = "#!/bin/sh\nid -u >> " + ranAs + "\nexec sleep 600\n";

  // The FIFO: the developer's plist names an output file in a place alex can write.
  const std::string output = evidence + "/out";
  const std::string fifo = daemon("Fifo", key("StandardOutPath", output));
  Attacker planted(consoleUid, [&] { ::mkfifo(output.c_str(), 0666); });
  ASSERT_TRUE(planted.ready(5000));
  ASSERT_EQ(daemonRequest("approve", fifo, "Fifo.plist").value("state", ""), "enabled");
  // Once the launch is in the FIFO's open (or past it), the program is rewritten in place and
  // the FIFO opened for reading, which lets the launch go on.
  std::string started;
  ASSERT_TRUE(eventually([&] {
    const auto at = serviceLog().find("system/com.example.Fifo started (pid ");
    if (at == std::string::npos) return false;
    started = serviceLog().substr(at + 37);
    started = started.substr(0, started.find_first_not_of("0123456789"));
    return true;
  })) << serviceLog();
  eventually([&] {
    const std::string wchan = readFile("/proc/" + started + "/wchan");
    return wchan.find("fifo") != std::string::npos || readFile("/proc/" + started + "/cmdline").find("sleep") != std::string::npos;
  }, 3000);
  Attacker rewrote(consoleUid, [&] {
    const int fd = ::open((fifo + "/Contents/MacOS/Helper").c_str(), O_WRONLY | O_TRUNC);
    if (fd >= 0) [[maybe_unused]] auto written = ::write(fd, evil.data(), evil.size());
    ::close(fd);
    ::open(output.c_str(), O_RDONLY | O_NONBLOCK);
  });
  ASSERT_TRUE(rewrote.ready(5000));
  // It runs, its output not waiting for the FIFO, and what runs is what was checked.
  EXPECT_TRUE(eventually([&] { return lines(readFile(evidence + "/Fifo.pids")).size() == 1; })) << serviceLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(readFile(ranAs), "") << "the program alex rewrote ran as root";
  // The copy it runs from is at its own path inside the bundle, as the process sees it.
  const auto pid = lines(readFile(evidence + "/Fifo.pids"));
  ASSERT_EQ(pid.size(), 1u);
  std::error_code error;
  EXPECT_EQ(fs::read_symlink("/proc/" + pid[0] + "/fd/3", error).string(), fifo + "/Contents/MacOS/Helper");
  // Restarted after its end: the program's signature no longer holds.
  ::kill(std::stoi(pid[0]), SIGKILL);
  EXPECT_TRUE(eventually([&] {
    return serviceLog().find("system/com.example.Fifo: not started: the code signature of") != std::string::npos;
  }))
      << serviceLog();
  EXPECT_EQ(readFile(ranAs), "");

  // The plist: alex gives the job arguments of its own, to take effect at the next boot.
  const std::string forged = daemon("Forged", "");
  ASSERT_EQ(daemonRequest("approve", forged, "Forged.plist").value("state", ""), "enabled");
  ASSERT_TRUE(eventually([&] { return lines(readFile(evidence + "/Forged.pids")).size() == 1; })) << serviceLog();
  Attacker edited(consoleUid, [&] {
    writeFile(forged + "/Contents/Library/LaunchDaemons/Forged.plist",
              plist(key("Label", "com.example.Forged") + key("BundleProgram", "Contents/MacOS/Helper") +
                    arguments({"Helper", "record", ranAs, "0"}) + "<key>RunAtLoad</key><true/>\n"));
  });
  ASSERT_TRUE(edited.ready(5000));
  restartService();
  EXPECT_TRUE(eventually([&] {
    return serviceLog().find("system/com.example.Forged: not started: its launchd property list is not the one sealed in " +
                             forged) != std::string::npos;
  }))
      << serviceLog();
  EXPECT_EQ(readFile(ranAs), "") << "root ran the daemon as the plist alex rewrote says";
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

// Nobody bootstraps 300 KeepAlive jobs that end at once: only its share loads, the rest are
// refused, and the runs stay within what that share can make; others still load theirs.
TEST_F(ServiceTest, ThreeHundredKeepAliveJobsOfOneUserDoNotLoad) {
  const std::string own = root_ + "/private/tmp/nobody-jobs";
  vesprin_testing::makeDirectories(own);
  ::chown(own.c_str(), nobodyUid, 65534);
  for (int i = 0; i < 300; ++i) {
    const std::string path = own + "/com.example.flood" + std::to_string(i) + ".plist";
    writeFile(path, plist(key("Label", "com.example.flood" + std::to_string(i)) + key("Program", "/bin/true") +
                          "<key>KeepAlive</key><true/><key>ThrottleInterval</key><integer>1</integer>\n"));
    ::chown(path.c_str(), nobodyUid, 65534);
  }
  const auto began = std::chrono::steady_clock::now();
  const auto answer = requestAs(nobodyUid, {{"op", "bootstrap"}, {"domain", "gui/65534"}, {"path", own}}, 30000);
  EXPECT_EQ(answer.value("code", ""), "too_many_jobs") << answer.dump().substr(0, 400);
  ASSERT_TRUE(answer.contains("jobs") && answer.contains("failures")) << answer.dump().substr(0, 400);
  EXPECT_EQ(answer["jobs"].size(), maxJobsPerUser);
  EXPECT_EQ(answer["failures"].size(), 300 - maxJobsPerUser);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  int runs = 0;
  for (int i = 0; i < 300; ++i) runs += job("gui/65534/com.example.flood" + std::to_string(i)).value("runs", 0);
  // Each loaded job runs at most once a second since the bootstrap began (loading 300 takes a
  // while on a busy machine): at its load and one restart a second after.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  EXPECT_LE(runs, static_cast<int>(maxJobsPerUser) * (seconds.count() + 2)) << "in " << seconds.count() << " s";
  // Another user's own job and root's still load.
  const std::string alexJob = root_ + "/private/tmp/alex.plist";
  writeFile(alexJob, plist(key("Label", "com.example.alex") + key("Program", "/bin/true")));
  ::chown(alexJob.c_str(), consoleUid, 20);
  EXPECT_EQ(requestAs(consoleUid, {{"op", "bootstrap"}, {"domain", "gui/501"}, {"path", alexJob}}).value("ok", false), true);
  const std::string daemon = root_ + "/Library/LaunchDaemons/com.example.root.plist";
  writeFile(daemon, plist(key("Label", "com.example.root") + key("Program", "/bin/true")));
  EXPECT_EQ(tool(MACSIM_LAUNCHCTL, {"bootstrap", "system", daemon}).status, 0);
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

// The dialog's own words (its standard error) reached the log as they were: whoever drives the
// dialog could write lines of the root service's log.
TEST_F(ServiceTest, TheDialogCannotForgeLinesOfTheLog) {
  writeFile(root_ + "/private/etc/passwd", std::string("alex:x:501:20:Alex Example:/Users/alex:/bin/bash\n") + dialogAccountLine);
  writeFile(root_ + "/usr/libexec/macsim/authorization-dialog",
            "#!/bin/sh\nprintf 'qt: warning\\n2030-01-01T00:00:00Z launchd: system/com.example.forged started (pid 1)\\n' >&2\n"
            "echo cancel\n",
            0755);
  const auto answer =
      requestAs(consoleUid, {{"op", "authorize"}, {"prompt", "p"}, {"command", "true"}, {"display", ":99"}});
  EXPECT_EQ(answer.value("canceled", false), true) << answer.dump();
  EXPECT_TRUE(eventually([&] { return serviceLog().find("launchd: system/com.example.forged") != std::string::npos; }))
      << serviceLog();
  for (const auto& line : lines(serviceLog())) EXPECT_FALSE(line.starts_with("2030-")) << line;
  EXPECT_NE(serviceLog().find(": qt: warning"), std::string::npos) << "its complaints are still logged";
}

// Guesses fed to the dialog's answers as fast as they go (30 in 3 seconds before): each wrong one
// makes the next check wait longer, whichever dialog it comes from.
TEST_F(ServiceTest, WrongPasswordsSlowTheNextGuessDown) {
  writeFile(root_ + "/private/etc/passwd", std::string("alex:x:501:20:Alex Example:/Users/alex:/bin/bash\n") + dialogAccountLine);
  writeFile(root_ + "/usr/libexec/macsim/authorization-dialog",
            "#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8 9 10; do printf 'alex\\nguess%s\\n' $i; done\nexec sleep 600\n", 0755);
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
  while (elapsed() < std::chrono::seconds(3))
    requestAs(consoleUid, {{"op", "authorize"}, {"prompt", "p"}, {"command", "true"}, {"display", ":99"}}, 1000);
  std::size_t checked = 0;
  for (const auto& line : lines(serviceLog()))
    if (line.find(": wrong name or password") != std::string::npos) ++checked;
  // At 0, 1 and 3 seconds: the delays double from one second.
  EXPECT_LE(checked, 3u) << serviceLog();
  EXPECT_GE(checked, 1u) << serviceLog();
}

// The dialog ran as the console user: alex took its descriptors with pidfd_getfd (its answers'
// pipe into the root service among them). It runs as an account of its own, and of alex's X
// cookies it gets only the display's it is shown on.
TEST_F(ServiceTest, TheDialogRunsAsAUserOfItsOwn) {
  const std::string home = root_ + "/Users/alex";
  vesprin_testing::makeDirectories(home);
  ::chown(home.c_str(), consoleUid, 20);
  writeFile(root_ + "/private/etc/passwd", "alex:x:501:20:Alex Example:" + home + ":/bin/bash\n" + dialogAccountLine);
  // Two records, as xauth writes them: display 99's and display 5's.
  const auto record = [](const std::string& number, const std::string& cookie) {
    std::string bytes{'\x01', '\x00', '\x00', '\x04'};
    bytes += "host";
    for (const std::string& field : {number, std::string("MIT-MAGIC-COOKIE-1"), cookie}) {
      bytes += static_cast<char>(field.size() >> 8);
      bytes += static_cast<char>(field.size() & 0xff);
      bytes += field;
    }
    return bytes;
  };
  writeFile(home + "/.Xauthority", record("5", "other-display-cookie") + record("99", "this-display-cookie"), 0600);
  ::chown((home + "/.Xauthority").c_str(), consoleUid, 20);
  vesprin_testing::makeDirectories(root_ + "/dialog-out");
  ::chmod((root_ + "/dialog-out").c_str(), 0777);
  writeFile(root_ + "/usr/libexec/macsim/authorization-dialog",
            "#!/bin/sh\ncat \"$XAUTHORITY\" > \"$(dirname \"$0\")/../../../dialog-out/cookies\"\n"
            "echo $$ > \"$(dirname \"$0\")/../../../dialog-out/pid\"\nexec sleep 600\n",
            0755);
  const Json ask{{"op", "authorize"}, {"prompt", "p"}, {"command", "true"}, {"display", ":99"}};
  std::thread asking([&] { requestAs(consoleUid, ask, 8000); });
  ASSERT_TRUE(eventually([&] { return !readFile(root_ + "/dialog-out/pid").empty(); })) << serviceLog();
  const pid_t dialog = std::stoi(readFile(root_ + "/dialog-out/pid"));
  EXPECT_EQ(readFile(root_ + "/dialog-out/cookies"), record("99", "this-display-cookie"));
  struct stat st {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(dialog)).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 92u) << "the dialog runs as the console user";
  Attacker alex(consoleUid, [&] {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, dialog, 0));
    const int answers = pidfd < 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, 1, 0));
    if (answers < 0) return;
    const std::string guess = "alex\nguess\n";
    [[maybe_unused]] auto written = ::write(answers, guess.data(), guess.size());
  });
  ASSERT_TRUE(alex.ready(5000));
  EXPECT_FALSE(eventually([&] { return serviceLog().find("wrong name or password") != std::string::npos; }, 1500))
      << "alex answered for the dialog through its descriptor";
  ::kill(dialog, SIGTERM);
  asking.join();
}

}  // namespace
}  // namespace macsim::launchd::testing
