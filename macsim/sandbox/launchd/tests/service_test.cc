// The root service as a process, under a temporary root: registrations, jobs that really run,
// queue directories, the Full Disk Access capability drop against a 0600 file of another user,
// authorization, launchctl's statuses, peers' rights and persistence. Needs root.
#include <gtest/gtest.h>

#include <crypt.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "foundation/file_io.h"
#include "foundation/json.h"
#include "foundation/process.h"
#include "foundation/text.h"
#include "macsim/client/client.h"

namespace macsim::launchd {
namespace {

namespace fs = std::filesystem;
using foundation::Json;

constexpr uid_t tccUid = 200;
constexpr uid_t consoleUid = 501;

std::string readText(const std::string& path) {
  return foundation::readFileFollowing(path, 1 << 20).value_or("");
}

void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto piece : foundation::splitNonEmpty(text, '\n')) out.emplace_back(piece);
  return out;
}

bool eventually(const std::function<bool()>& condition, int timeoutMs = 8000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

std::string key(const std::string& name, const std::string& value) {
  return "<key>" + name + "</key><string>" + value + "</string>\n";
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the root service test needs root";
    char pattern[] = "/tmp/launchd-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    root_ = pattern;
    ::chmod(root_.c_str(), 0755);  // other users connect to the socket below it
    socket_ = root_ + "/private/var/run/macsim/launchd.sock";
    startService();
  }

  void TearDown() override {
    if (root_.empty()) return;
    stopService();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void startService() {
    const std::string log = root_ + "/launchd.log";
    service_ = ::fork();
    if (service_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(MACSIM_LAUNCHD, MACSIM_LAUNCHD, "--root", root_.c_str(), "--rescan-seconds", "1", nullptr);
      _exit(127);
    }
    ASSERT_GT(service_, 0);
    ASSERT_TRUE(eventually([&] { return request({{"op", "ping"}}).value("ok", false); }, 10000))
        << readText(log);
  }

  void stopService() {
    if (service_ <= 0) return;
    ::kill(service_, SIGTERM);
    int status = 0;
    ::waitpid(service_, &status, 0);
    service_ = -1;
  }

  Json request(const Json& body, int timeoutMs = 10000) {
    const auto result = client::request(body, timeoutMs, socket_);
    return result ? *result : Json{{"ok", false}, {"clientError", result.error()}};
  }

  // Sends `bytes` as they are on one connection and reads `count` answer lines.
  std::vector<std::string> rawExchange(const std::string& bytes, std::size_t count) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
    std::vector<std::string> answers;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
      std::string received;
      char buffer[4096];
      ssize_t n;
      while (std::count(received.begin(), received.end(), '\n') < static_cast<long>(count) &&
             (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        received.append(buffer, static_cast<std::size_t>(n));
      for (auto line : foundation::splitNonEmpty(received, '\n')) answers.emplace_back(line);
    }
    ::close(fd);
    return answers;
  }

  // User and system time of the service so far, in clock ticks.
  long serviceCpuTicks() {
    const auto stat = readText("/proc/" + std::to_string(service_) + "/stat");
    const auto afterName = stat.rfind(')');
    if (afterName == std::string::npos) return 0;
    const auto fields = foundation::splitWhitespace(std::string_view(stat).substr(afterName + 1));
    // After the name: state is field 3 of the file, utime 14 and stime 15.
    if (fields.size() < 13) return 0;
    return std::stol(std::string(fields[11])) + std::stol(std::string(fields[12]));
  }

  // A request sent by another user: a forked child with that uid.
  Json requestAs(uid_t uid, const Json& body) {
    int pipe[2];
    if (::pipe(pipe) != 0) return Json();
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe[0]);
      if (::setgid(20) != 0 || ::setuid(uid) != 0) _exit(1);
      const auto result = client::request(body, 10000, socket_);
      const std::string text = result ? result->dump() : "{}";
      [[maybe_unused]] auto written = ::write(pipe[1], text.data(), text.size());
      _exit(0);
    }
    ::close(pipe[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    ::waitpid(child, nullptr, 0);
    return foundation::parseObject(text).value_or(Json());
  }

  foundation::ProcessResult tool(const char* program, const std::vector<std::string>& args) {
    return foundation::runProcess(program, args, {"PATH=/usr/bin:/bin", "MACSIM_LAUNCHD_SOCKET=" + socket_},
                                  foundation::OutputCapture::Separate);
  }

  // The job with `id`, or an empty object.
  Json job(const std::string& id) {
    const auto answer = request({{"op", "jobs"}});
    for (const auto& entry : answer.value("jobs", Json::array()))
      if (entry.value("id", "") == id) return entry;
    return Json::object();
  }

  // A bundle whose daemon plist runs Contents/MacOS/NAME, a shell script.
  std::string makeBundle(const std::string& name, const std::string& plistName, const std::string& plistBody,
                         const std::string& script) {
    const std::string bundle = root_ + "/Applications/" + name + ".app";
    writeText(bundle + "/Contents/Library/LaunchDaemons/" + plistName, plist(plistBody));
    writeText(bundle + "/Contents/MacOS/" + name, "#!/bin/sh\n" + script, 0755);
    return bundle;
  }

  Json daemonRequest(const char* op, const std::string& bundle, const std::string& plistName) {
    return request({{"op", op}, {"kind", "daemon"}, {"bundle", bundle}, {"plist", plistName}});
  }

  std::string root_;
  std::string socket_;
  pid_t service_ = -1;
};

TEST_F(ServiceTest, ApprovedDaemonRunsFromItsPlistAndIsRestartedAfterItsThrottle) {
  const std::string runs = root_ + "/runs";
  const std::string bundle = makeBundle(
      "Daemon", "com.example.daemon.plist",
      key("Label", "com.example.daemon") + key("BundleProgram", "Contents/MacOS/Daemon") +
          "<key>KeepAlive</key><true/><key>ThrottleInterval</key><integer>1</integer>\n" +
          key("StandardOutPath", root_ + "/daemon.out") +
          "<key>EnvironmentVariables</key><dict>" + key("GREETING", "hello") + "</dict>\n",
      "date +%s.%N >> " + runs + "\n"
      "echo \"$$ $(id -u) $(pwd) $(umask) $PATH $GREETING\"\n"
      "exit 3\n");

  auto registered = daemonRequest("register", bundle, "com.example.daemon.plist");
  EXPECT_EQ(registered.dump(), R"({"ok":true,"state":"requiresApproval"})");
  EXPECT_EQ(daemonRequest("status", bundle, "com.example.daemon.plist").value("state", ""), "requiresApproval");
  // Waiting for approval: nothing runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(job("system/com.example.daemon").empty());
  EXPECT_FALSE(fs::exists(runs));

  EXPECT_EQ(daemonRequest("approve", bundle, "com.example.daemon.plist").value("state", ""), "enabled");
  EXPECT_EQ(daemonRequest("status", bundle, "com.example.daemon.plist").value("state", ""), "enabled");
  ASSERT_TRUE(eventually([&] { return lines(readText(runs)).size() >= 3; })) << readText(root_ + "/launchd.log");

  // Restarted after each exit, but never sooner than the throttle interval after the last start.
  const auto starts = lines(readText(runs));
  for (std::size_t i = 1; i < starts.size(); ++i)
    EXPECT_GE(std::stod(starts[i]) - std::stod(starts[i - 1]), 0.95) << starts[i - 1] << " then " << starts[i];
  const auto first = lines(readText(root_ + "/daemon.out")).at(0);
  const auto words = foundation::splitWhitespace(first);
  ASSERT_EQ(words.size(), 6u) << first;
  EXPECT_EQ(words[1], "0");
  EXPECT_EQ(words[2], "/");
  EXPECT_EQ(words[3], "0022");
  EXPECT_EQ(words[4], "/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(words[5], "hello");
  const auto described = job("system/com.example.daemon");
  EXPECT_EQ(described.value("lastExitStatus", Json()), 3) << described.dump();
  EXPECT_EQ(described.value("source", ""), "registration");

  // Unregistering stops the job and takes it away.
  EXPECT_EQ(daemonRequest("unregister", bundle, "com.example.daemon.plist").dump(),
            R"({"ok":true,"state":"notRegistered"})");
  EXPECT_EQ(daemonRequest("status", bundle, "com.example.daemon.plist").value("state", ""), "notRegistered");
  ASSERT_TRUE(eventually([&] { return job("system/com.example.daemon").empty(); }));
  const auto count = lines(readText(runs)).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(lines(readText(runs)).size(), count);
  EXPECT_EQ(daemonRequest("unregister", bundle, "com.example.daemon.plist").value("code", ""), "not_registered");
  // A new registration needs approval again.
  EXPECT_EQ(daemonRequest("register", bundle, "com.example.daemon.plist").value("state", ""), "requiresApproval");
}

TEST_F(ServiceTest, MissingOrInvalidPlistsAndLoginItems) {
  const std::string bundle = makeBundle("App", "good.plist", key("Label", "com.example.good") + key("Program", "/bin/true"),
                                        "exit 0\n");
  const auto missing = daemonRequest("register", bundle, "com.example.absent.plist");
  EXPECT_EQ(missing.value("ok", true), false);
  EXPECT_EQ(missing.value("state", ""), "notFound");
  EXPECT_EQ(missing.value("code", ""), "not_found");
  EXPECT_NE(missing.value("error", "").find("com.example.absent.plist"), std::string::npos) << missing.dump();
  EXPECT_EQ(daemonRequest("status", bundle, "com.example.absent.plist").value("state", ""), "notFound");
  EXPECT_EQ(daemonRequest("status", bundle, "good.plist").value("state", ""), "notRegistered");

  writeText(bundle + "/Contents/Library/LaunchDaemons/bad.plist", plist(key("Program", "/bin/true")));
  const auto invalid = daemonRequest("register", bundle, "bad.plist");
  EXPECT_EQ(invalid.value("code", ""), "invalid_plist");
  EXPECT_EQ(daemonRequest("status", bundle, "bad.plist").value("state", ""), "notRegistered");

  for (const Json& bad : {Json{{"op", "register"}, {"kind", "daemon"}, {"bundle", "relative.app"}, {"plist", "good.plist"}},
                          Json{{"op", "register"}, {"kind", "daemon"}, {"bundle", bundle}, {"plist", "../x.plist"}},
                          Json{{"op", "register"}, {"kind", "agent"}, {"bundle", bundle}},
                          Json{{"op", "approve"}, {"kind", "loginItem"}, {"bundle", bundle}},
                          Json{{"op", "nonsense"}}, Json{{"no", "op"}}})
    EXPECT_EQ(request(bad).value("code", ""), "bad_request") << bad.dump();
  const auto garbage = client::request(Json("not an object"), 5000, socket_);
  ASSERT_TRUE(garbage) << garbage.error();
  EXPECT_EQ(garbage->value("code", ""), "bad_request");

  // The login item is enabled at once, per user; root may name the user.
  const Json item{{"op", "register"}, {"kind", "loginItem"}, {"bundle", bundle + "/"}, {"uid", consoleUid}};
  EXPECT_EQ(request(item).value("state", ""), "enabled");
  EXPECT_EQ(request({{"op", "status"}, {"kind", "loginItem"}, {"bundle", bundle}, {"uid", consoleUid}}).value("state", ""),
            "enabled");
  EXPECT_EQ(request({{"op", "status"}, {"kind", "loginItem"}, {"bundle", bundle}}).value("state", ""), "notRegistered");
  EXPECT_EQ(request({{"op", "status"}, {"kind", "loginItem"}, {"bundle", root_ + "/None.app"}}).value("state", ""),
            "notFound");
  EXPECT_EQ(requestAs(consoleUid, {{"op", "unregister"}, {"kind", "loginItem"}, {"bundle", bundle}}).value("state", ""),
            "notRegistered");
}

TEST_F(ServiceTest, PeersMayOnlyDoTheirPart) {
  const std::string bundle = makeBundle("Mine", "mine.plist", key("Label", "com.example.mine") + key("Program", "/bin/true"),
                                        "exit 0\n");
  EXPECT_EQ(requestAs(consoleUid, {{"op", "ping"}}).value("uid", -1), static_cast<int>(consoleUid));
  const Json daemon{{"kind", "daemon"}, {"bundle", bundle}, {"plist", "mine.plist"}};
  auto with = [&](const char* op) {
    Json body = daemon;
    body["op"] = op;
    return body;
  };
  EXPECT_EQ(requestAs(consoleUid, with("register")).value("state", ""), "requiresApproval");
  EXPECT_EQ(requestAs(consoleUid, with("status")).value("state", ""), "requiresApproval");
  EXPECT_EQ(requestAs(consoleUid, with("approve")).value("code", ""), "not_permitted");
  EXPECT_EQ(requestAs(consoleUid, {{"op", "grantFullDiskAccess"}, {"path", bundle}}).value("code", ""), "not_permitted");
  EXPECT_EQ(requestAs(consoleUid, {{"op", "setPolicy"}, {"policy", "allow"}}).value("code", ""), "not_permitted");
  EXPECT_EQ(requestAs(consoleUid, {{"op", "bootout"}, {"domain", "system"}, {"label", "x"}}).value("code", ""),
            "not_permitted");
  EXPECT_EQ(requestAs(consoleUid, {{"op", "bootout"}, {"domain", "gui/501"}, {"label", "x"}}).value("code", ""),
            "no_such_process");
  EXPECT_EQ(requestAs(consoleUid, {{"op", "register"}, {"kind", "loginItem"}, {"bundle", bundle}, {"uid", 0}}).value("code", ""),
            "not_permitted");
  // Another user may not register, ask for authorization or touch the console user's registration.
  EXPECT_EQ(requestAs(502, with("register")).value("code", ""), "not_permitted");
  EXPECT_EQ(requestAs(502, with("unregister")).value("code", ""), "not_permitted");
  EXPECT_EQ(requestAs(502, {{"op", "authorize"}, {"prompt", "p"}, {"command", "true"}}).value("code", ""), "not_permitted");
  // The console user may not unregister what root registered, but its own.
  const std::string other = makeBundle("Roots", "roots.plist", key("Label", "com.example.roots") + key("Program", "/bin/true"),
                                       "exit 0\n");
  EXPECT_EQ(daemonRequest("register", other, "roots.plist").value("state", ""), "requiresApproval");
  EXPECT_EQ(requestAs(consoleUid, {{"op", "unregister"}, {"kind", "daemon"}, {"bundle", other}, {"plist", "roots.plist"}})
                .value("code", ""),
            "not_permitted");
  const auto listed = requestAs(consoleUid, {{"op", "registrations"}});
  ASSERT_EQ(listed.value("registrations", Json::array()).size(), 1u) << listed.dump();
  EXPECT_EQ(requestAs(consoleUid, with("unregister")).value("state", ""), "notRegistered");
  EXPECT_EQ(request({{"op", "registrations"}}).value("registrations", Json::array()).size(), 1u);
}

TEST_F(ServiceTest, QueueDirectoryJobRunsWhileItsQueueHasEntriesOneInstanceAtATime) {
  const std::string queue = root_ + "/queue";
  const std::string done = root_ + "/done";
  fs::create_directories(queue);
  fs::create_directories(done);
  const std::string log = root_ + "/queue.log";
  // Each run takes one entry away and overlaps are recorded.
  const std::string script = root_ + "/bin/serve";
  writeText(script,
            "#!/bin/sh\n"
            "[ -e " + root_ + "/busy ] && echo overlap >> " + log + "\n"
            "touch " + root_ + "/busy\n"
            "date +%s.%N >> " + log + "\n"
            "sleep 0.3\n"
            "for f in " + queue + "/*; do mv \"$f\" " + done + "/; break; done\n"
            "unlink " + root_ + "/busy\n",
            0755);
  const std::string definition = plist(key("Label", "com.example.queue") + key("Program", script) +
                                        "<key>QueueDirectories</key><array><string>" + queue + "</string></array>\n"
                                        "<key>ThrottleInterval</key><integer>1</integer>\n");
  writeText(root_ + "/Library/LaunchDaemons/com.example.queue.plist", definition);
  // Definitions that are not root's alone are ignored.
  writeText(root_ + "/Library/LaunchDaemons/com.example.users.plist",
            plist(key("Label", "com.example.users") + key("Program", "/bin/true") + "<key>RunAtLoad</key><true/>"));
  ::chown((root_ + "/Library/LaunchDaemons/com.example.users.plist").c_str(), consoleUid, 20);
  writeText(root_ + "/Library/LaunchDaemons/com.example.writable.plist",
            plist(key("Label", "com.example.writable") + key("Program", "/bin/true")), 0666);

  ASSERT_TRUE(eventually([&] { return !job("system/com.example.queue").empty(); })) << readText(root_ + "/launchd.log");
  EXPECT_TRUE(job("system/com.example.users").empty());
  EXPECT_TRUE(job("system/com.example.writable").empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_FALSE(fs::exists(log)) << "ran with an empty queue";

  writeText(queue + "/req-1.json", "{}");
  writeText(queue + "/req-2.json", "{}");
  ASSERT_TRUE(eventually([&] { return fs::exists(done + "/req-1.json") && fs::exists(done + "/req-2.json"); }))
      << readText(root_ + "/launchd.log");
  const auto runs = lines(readText(log));
  ASSERT_EQ(runs.size(), 2u) << readText(log);
  EXPECT_GE(std::stod(runs[1]) - std::stod(runs[0]), 0.95);
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(lines(readText(log)).size(), 2u) << "ran again with an empty queue";
}

TEST_F(ServiceTest, FullDiskAccessGrantDecidesWhetherAProtectedFileOpens) {
  const std::string protectedDirectory = root_ + "/Library/Application Support/com.apple.TCC";
  const std::string probe = protectedDirectory + "/TCC.db";
  writeText(probe, "secret\n", 0600);
  ASSERT_EQ(::chown(probe.c_str(), tccUid, tccUid), 0);
  ASSERT_EQ(::chown(protectedDirectory.c_str(), tccUid, tccUid), 0);
  ASSERT_EQ(::chmod(protectedDirectory.c_str(), 0700), 0);

  const std::string out = root_ + "/probe.out";
  const std::string bundle = root_ + "/Helper.app";
  // The probe reads the file, tries to make it readable, and reports its capability sets, which
  // its child processes (cat, chmod, grep) show as they are after exec.
  writeText(bundle + "/Contents/MacOS/probe",
            "#!/bin/sh\n"
            "if cat '" + probe + "' >/dev/null 2>&1; then echo read; else echo denied; fi >> " + out + "\n"
            "if chmod 0644 '" + probe + "' 2>/dev/null; then echo chmod; fi >> " + out + "\n"
            "grep -E '^Cap(Inh|Prm|Eff|Bnd)' /proc/self/status >> " + out + "\n",
            0755);
  writeText(root_ + "/Library/LaunchDaemons/com.example.probe.plist",
            plist(key("Label", "com.example.probe") + key("Program", bundle + "/Contents/MacOS/probe") +
                  "<key>RunAtLoad</key><true/><key>ThrottleInterval</key><integer>0</integer>\n"));

  ASSERT_TRUE(eventually([&] { return readText(out).find("CapBnd") != std::string::npos; }))
      << readText(root_ + "/launchd.log");
  const std::string denied = readText(out);
  EXPECT_TRUE(denied.starts_with("denied\n")) << denied;
  EXPECT_EQ(denied.find("chmod"), std::string::npos) << denied;
  // Bits 1, 2 and 3: CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, gone from every set.
  for (const auto& line : lines(denied)) {
    if (!line.starts_with("Cap")) continue;
    const auto mask = std::stoull(std::string(foundation::splitWhitespace(line).at(1)), nullptr, 16);
    EXPECT_EQ(mask & 0xEull, 0u) << line;
    if (line.starts_with("CapBnd")) {
      EXPECT_NE(mask & 0x1ull, 0u) << "CAP_CHOWN should stay: " << line;
    }
  }
  EXPECT_EQ(job("system/com.example.probe").value("fullDiskAccess", true), false);
  struct stat st {};
  ASSERT_EQ(::stat(probe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ::unlink(out.c_str());
  const auto granted = tool(MACSIMCTL, {"grant-fda", bundle});
  EXPECT_EQ(granted.status, 0) << granted.error;
  EXPECT_EQ(granted.output, bundle + "\n");
  const auto kicked = tool(MACSIM_LAUNCHCTL, {"kickstart", "system/com.example.probe"});
  EXPECT_EQ(kicked.status, 0) << kicked.error;
  ASSERT_TRUE(eventually([&] { return readText(out).find("CapBnd") != std::string::npos; }))
      << readText(root_ + "/launchd.log");
  EXPECT_TRUE(readText(out).starts_with("read\n")) << readText(out);
  EXPECT_EQ(job("system/com.example.probe").value("fullDiskAccess", false), true);

  // A grant of a sibling whose name merely starts the same does not count.
  ::unlink(out.c_str());
  ::chmod(probe.c_str(), 0600);
  EXPECT_EQ(tool(MACSIMCTL, {"revoke-fda", bundle}).status, 0);
  EXPECT_EQ(tool(MACSIMCTL, {"grant-fda", root_ + "/Helper.ap"}).status, 0);
  EXPECT_EQ(tool(MACSIMCTL, {"revoke-fda", bundle}).status, 1);
  EXPECT_EQ(tool(MACSIM_LAUNCHCTL, {"kickstart", "system/com.example.probe"}).status, 0);
  ASSERT_TRUE(eventually([&] { return readText(out).find("CapBnd") != std::string::npos; }));
  EXPECT_TRUE(readText(out).starts_with("denied\n")) << readText(out);

  // A link inside a granted bundle to a program elsewhere does not carry the grant.
  EXPECT_EQ(tool(MACSIMCTL, {"grant-fda", bundle}).status, 0);
  const std::string linkedOut = root_ + "/linked.out";
  writeText(root_ + "/elsewhere/probe",
            "#!/bin/sh\nif cat '" + probe + "' >/dev/null 2>&1; then echo read; else echo denied; fi > " + linkedOut + "\n",
            0755);
  fs::create_symlink(root_ + "/elsewhere/probe", bundle + "/Contents/MacOS/linked");
  writeText(root_ + "/Library/LaunchDaemons/com.example.linked.plist",
            plist(key("Label", "com.example.linked") + key("Program", bundle + "/Contents/MacOS/linked") +
                  "<key>RunAtLoad</key><true/>\n"));
  ASSERT_TRUE(eventually([&] { return !readText(linkedOut).empty(); })) << readText(root_ + "/launchd.log");
  EXPECT_EQ(readText(linkedOut), "denied\n");
  EXPECT_EQ(job("system/com.example.linked").value("fullDiskAccess", true), false);
}

TEST_F(ServiceTest, LaunchctlPrintsBootsOutAndBootstraps) {
  const std::string plistPath = root_ + "/Library/LaunchDaemons/com.example.sleeper.plist";
  const std::string definition = plist(key("Label", "com.example.sleeper") +
                                       "<key>ProgramArguments</key><array><string>/bin/sleep</string><string>60</string></array>\n"
                                       "<key>KeepAlive</key><true/><key>ThrottleInterval</key><integer>1</integer>\n");
  writeText(plistPath, definition);
  ASSERT_TRUE(eventually([&] { return job("system/com.example.sleeper").value("state", "") == "running"; }))
      << readText(root_ + "/launchd.log");

  const auto printed = tool(MACSIM_LAUNCHCTL, {"print", "system/com.example.sleeper"});
  EXPECT_EQ(printed.status, 0) << printed.error;
  EXPECT_TRUE(printed.output.starts_with("system/com.example.sleeper = {\n")) << printed.output;
  EXPECT_NE(printed.output.find("state = running"), std::string::npos) << printed.output;

  static const struct {
    std::vector<std::string> args;
    int status;
    const char* error;
  } missing[] = {
      {{"print", "system/com.example.none"}, 113, "Could not find service \"com.example.none\" in domain for system\n"},
      {{"print", "gui/501/com.vesprin.server.menu"}, 113,
       "Could not find service \"com.vesprin.server.menu\" in domain for user gui: 501\n"},
      {{"bootout", "system/com.example.none"}, 3, "Boot-out failed: 3: No such process\n"},
      {{"bootout", "gui/501/com.vesprin.server.menu"}, 3, "Boot-out failed: 3: No such process\n"},
      {{"kickstart", "system/com.example.none"}, 113, "Could not find service \"com.example.none\" in domain for system\n"},
      {{"print", "nonsense"}, 64, nullptr},
  };
  for (const auto& c : missing) {
    const auto result = tool(MACSIM_LAUNCHCTL, c.args);
    EXPECT_EQ(result.status, c.status) << c.args[0] << " " << c.args[1];
    if (c.error) {
      EXPECT_EQ(result.error, c.error);
    }
  }

  const int pid = job("system/com.example.sleeper").value("pid", 0);
  ASSERT_GT(pid, 0);
  const auto bootout = tool(MACSIM_LAUNCHCTL, {"bootout", "system/com.example.sleeper"});
  EXPECT_EQ(bootout.status, 0) << bootout.error;
  ASSERT_TRUE(eventually([&] { return tool(MACSIM_LAUNCHCTL, {"print", "system/com.example.sleeper"}).status == 113; }));
  EXPECT_NE(::kill(pid, 0), 0);
  // Not loaded again from the same file by the rescan, but from a rewritten one, or on request.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(job("system/com.example.sleeper").empty());
  const auto bootstrap = tool(MACSIM_LAUNCHCTL, {"bootstrap", "system", plistPath});
  EXPECT_EQ(bootstrap.status, 0) << bootstrap.error;
  ASSERT_TRUE(eventually([&] { return job("system/com.example.sleeper").value("state", "") == "running"; }));
  const auto again = tool(MACSIM_LAUNCHCTL, {"bootstrap", "system", plistPath});
  EXPECT_EQ(again.status, 5);
  EXPECT_EQ(again.error, "Bootstrap failed: 5: Input/output error\n");

  // kickstart -k replaces the running instance.
  const int before = job("system/com.example.sleeper").value("pid", 0);
  EXPECT_EQ(tool(MACSIM_LAUNCHCTL, {"kickstart", "-k", "system/com.example.sleeper"}).status, 0);
  ASSERT_TRUE(eventually([&] {
    const auto j = job("system/com.example.sleeper");
    return j.value("state", "") == "running" && j.value("pid", 0) != before;
  }));

  // A removed definition unloads its job once the running instance ends; it is not restarted.
  const int last = job("system/com.example.sleeper").value("pid", 0);
  ::unlink(plistPath.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(job("system/com.example.sleeper").value("pid", 0), last);
  ::kill(last, SIGTERM);
  ASSERT_TRUE(eventually([&] { return job("system/com.example.sleeper").empty(); }));
}

TEST_F(ServiceTest, LaunchAgentsRunAsTheConsoleUserInItsGuiDomain) {
  const std::string shared = root_ + "/shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
  const std::string out = shared + "/menu.out";
  writeText(root_ + "/Library/LaunchAgents/com.vesprin.server.menu.plist",
            plist(key("Label", "com.vesprin.server.menu") +
                  "<key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string>"
                  "<string>id -u > " + out + "; exec sleep 60</string></array>\n"
                  "<key>RunAtLoad</key><true/>\n"));
  ASSERT_TRUE(eventually([&] { return readText(out) == "501\n"; })) << readText(root_ + "/launchd.log");
  EXPECT_TRUE(job("system/com.vesprin.server.menu").empty());
  EXPECT_EQ(job("gui/501/com.vesprin.server.menu").value("uid", 0), 501);
  EXPECT_EQ(tool(MACSIM_LAUNCHCTL, {"print", "gui/501/com.vesprin.server.menu"}).status, 0);
  EXPECT_EQ(tool(MACSIM_LAUNCHCTL, {"print", "gui/502/com.vesprin.server.menu"}).status, 113);

  // Another user may not touch it; the console user may boot it out.
  EXPECT_EQ(requestAs(502, {{"op", "bootout"}, {"domain", "gui/501"}, {"label", "com.vesprin.server.menu"}}).value("code", ""),
            "not_permitted");
  EXPECT_EQ(requestAs(consoleUid, {{"op", "bootout"}, {"domain", "gui/501"}, {"label", "com.vesprin.server.menu"}}).dump(),
            R"({"ok":true})");
  ASSERT_TRUE(eventually([&] { return tool(MACSIM_LAUNCHCTL, {"print", "gui/501/com.vesprin.server.menu"}).status == 113; }));

  // A user's own job definition runs as that user, and cannot make root open files for it.
  const std::string rootOnly = root_ + "/root-only";
  writeText(rootOnly, "untouched\n", 0600);
  const std::string own = shared + "/own.plist";
  writeText(own, plist(key("Label", "com.example.own") +
                       "<key>ProgramArguments</key><array><string>/bin/echo</string><string>written</string></array>\n" +
                       key("StandardOutPath", rootOnly) + "<key>RunAtLoad</key><true/>\n"));
  ASSERT_EQ(::chown(own.c_str(), 502, 20), 0);
  EXPECT_EQ(requestAs(502, {{"op", "bootstrap"}, {"domain", "gui/502"}, {"path", own}}).value("ok", false), true);
  EXPECT_EQ(requestAs(502, {{"op", "bootstrap"}, {"domain", "system"}, {"path", own}}).value("code", ""), "not_permitted");
  EXPECT_EQ(requestAs(consoleUid, {{"op", "bootstrap"}, {"domain", "gui/501"}, {"path", own}}).value("code", ""), "io_error");
  ASSERT_TRUE(eventually([&] { return !job("gui/502/com.example.own").value("lastExitStatus", Json()).is_null(); }));
  EXPECT_EQ(job("gui/502/com.example.own").value("lastExitStatus", Json()), 0);
  EXPECT_EQ(readText(rootOnly), "untouched\n");
}

TEST_F(ServiceTest, AuthorizeFollowsThePolicyAndRunsBesideOtherRequests) {
  const Json ask{{"op", "authorize"}, {"prompt", "Vesprin Server needs your password."},
                 {"command", "echo out; echo \"$PATH $(id -u) $(pwd)\" >&2; exit 7"}};
  // No policy file: cancelled.
  EXPECT_EQ(request(ask).dump(), R"({"canceled":true,"ok":false})");
  static const struct {
    const char* policy;
    const char* answer;
  } cases[] = {
      {"cancel", R"({"canceled":true,"ok":false})"},
      {"wrong-password", R"({"error":"The administrator user name or password was incorrect.","number":-60005,"ok":false})"},
      {"allow", R"({"ok":true,"status":7,"stderr":"/usr/bin:/bin:/usr/sbin:/sbin 0 /\n"})"},
  };
  for (const auto& c : cases) {
    const auto set = tool(MACSIMCTL, {"policy", c.policy});
    EXPECT_EQ(set.status, 0) << set.error;
    EXPECT_EQ(set.output, std::string(c.policy) + "\n");
    EXPECT_EQ(request(ask).dump(), c.answer) << c.policy;
  }
  EXPECT_EQ(requestAs(consoleUid, ask).dump(), cases[2].answer);
  EXPECT_EQ(request({{"op", "authorize"}, {"prompt", "p"}}).value("code", ""), "bad_request");

  // The command may talk to the service itself, and the service answers others meanwhile.
  const Json loop{{"op", "authorize"}, {"prompt", "p"},
                  {"command", "sleep 1; MACSIM_LAUNCHD_SOCKET=" + socket_ + " " + MACSIM_LAUNCHCTL +
                                  " print system/com.example.none; echo $? >&2"}};
  std::atomic<bool> answered{false};
  std::thread slow([&] {
    const auto answer = request(loop, 20000);
    answered = true;
    EXPECT_EQ(answer.value("status", -1), 0) << answer.dump();
    EXPECT_TRUE(answer.value("stderr", "").ends_with("113\n")) << answer.dump();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(request({{"op", "ping"}}).value("ok", false), true);
  EXPECT_FALSE(answered) << "ping waited for the authorization";
  slow.join();

  // A client that goes away while its command runs: the command still ends, and the service
  // neither spins on the dead connection nor stops answering.
  const std::string finished = root_ + "/finished";
  {
    const auto cpuBefore = serviceCpuTicks();
    const auto gone =
        client::request({{"op", "authorize"}, {"prompt", "p"}, {"command", "sleep 1; touch " + finished}}, 100, socket_);
    EXPECT_FALSE(gone);
    ASSERT_TRUE(eventually([&] { return fs::exists(finished); }));
    EXPECT_EQ(request({{"op", "ping"}}).value("ok", false), true);
    EXPECT_LT(serviceCpuTicks() - cpuBefore, 30) << "the service was busy while it waited";
  }

  // Requests sent together on one connection are answered in their order, each in turn.
  {
    const std::string both =
        *foundation::jsonLine({{"op", "authorize"}, {"prompt", "p"}, {"command", "sleep 0.3; echo first >&2"}}) +
        *foundation::jsonLine({{"op", "authorize"}, {"prompt", "p"}, {"command", "echo second >&2; exit 2"}}) +
        *foundation::jsonLine({{"op", "ping"}});
    const auto answers = rawExchange(both, 3);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0], R"({"ok":true,"status":0,"stderr":"first\n"})");
    EXPECT_EQ(answers[1], R"({"ok":true,"status":2,"stderr":"second\n"})");
    EXPECT_TRUE(answers[2].starts_with(R"({"ok":true,"pid":)")) << answers[2];
  }

  // Nothing of the command line reaches the log.
  EXPECT_EQ(readText(root_ + "/launchd.log").find("echo out"), std::string::npos);
}

// The dialog, played by a script that answers from a plan file, against accounts with a known
// password: right, wrong then right, wrong three times, cancel.
TEST_F(ServiceTest, AuthorizeAsksAnAdministratorThroughTheDialog) {
  auto data = std::make_unique<crypt_data>();
  const char* hash = ::crypt_r("right password", ::crypt_gensalt_rn("$6$", 0, nullptr, 0, data->setting,
                                                                   sizeof data->setting), data.get());
  ASSERT_TRUE(hash && hash[0] == '$');
  writeText(root_ + "/private/etc/passwd",
            "root:x:0:0:System Administrator:/var/root:/bin/bash\n"
            "alex:x:501:20:Alex Example:/Users/alex:/bin/bash\n"
            "carol:x:502:20:Carol Other:/Users/carol:/bin/bash\n");
  writeText(root_ + "/private/etc/group", "staff:x:20:root\nadmin:x:80:root,alex\n");
  writeText(root_ + "/private/etc/shadow",
            "root:*:19000:0:99999:7:::\nalex:" + std::string(hash) + ":19000:0:99999:7:::\ncarol:" + hash +
                ":19000:0:99999:7:::\n",
            0600);
  const std::string out = root_ + "/dialog-out";
  fs::create_directories(out);
  ::chmod(out.c_str(), 0777);
  const std::string plan = root_ + "/dialog-plan";
  const std::string dialog = root_ + "/usr/libexec/macsim/authorization-dialog";
  writeText(dialog,
            "#!/bin/sh\n"
            "printf '%s\\n' \"$@\" > " + out + "/args\n"
            "{ id -u; echo \"DISPLAY=$DISPLAY\"; echo \"XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR\"; } > " + out + "/who\n"
            "exec 3< " + plan + "\n"
            "while IFS= read -r name <&3; do\n"
            "  if [ \"$name\" = cancel ]; then echo cancel; exit 0; fi\n"
            "  IFS= read -r password <&3\n"
            "  printf '%s\\n%s\\n' \"$name\" \"$password\"\n"
            "  IFS= read -r verdict || { echo end >> " + out + "/verdicts; exit 0; }\n"
            "  echo \"$verdict\" >> " + out + "/verdicts\n"
            "  [ \"$verdict\" = ok ] && exit 0\n"
            "done\n",
            0755);
  const std::string ran = root_ + "/ran";
  const Json ask{{"op", "authorize"}, {"prompt", "Vesprin Server needs your password to \"pause\"."},
                 {"command", "touch " + ran + "; id -u >&2"}, {"display", ":99"}};
  const std::string incorrect =
      R"({"error":"The administrator user name or password was incorrect.","number":-60005,"ok":false})";
  static const struct {
    const char* plan;
    bool runs;
    const char* verdicts;
  } cases[] = {
      {"alex\nright password\n", true, "ok\n"},
      {"carol\nright password\nAlex Example\nright password\n", true, "wrong\nok\n"},
      {"alex\nwrong\nalex\nRight password\nroot\nright password\n", false, "wrong\nwrong\nend\n"},
      {"alex\nwrong\ncancel\n", false, "wrong\n"},
  };
  for (const auto& c : cases) {
    writeText(plan, c.plan);
    fs::remove(ran);
    fs::remove(out + "/verdicts");
    const auto answer = request(ask);
    if (c.runs) {
      EXPECT_EQ(answer.dump(), R"({"ok":true,"status":0,"stderr":"0\n"})") << c.plan;
    } else {
      EXPECT_EQ(answer.dump(), std::string(c.plan).ends_with("cancel\n") ? R"({"canceled":true,"ok":false})" : incorrect)
          << c.plan;
    }
    EXPECT_EQ(fs::exists(ran), c.runs) << c.plan;
    EXPECT_TRUE(eventually([&] { return readText(out + "/verdicts") == c.verdicts; })) << readText(out + "/verdicts");
  }
  EXPECT_EQ(readText(out + "/args"), "--prompt\nVesprin Server needs your password to \"pause\".\n--user-name\nAlex Example\n");
  EXPECT_EQ(readText(out + "/who"), "501\nDISPLAY=:99\nXDG_RUNTIME_DIR=" + root_ + "/private/var/run/user/501\n");

  // An explicit "dialog" policy asks too; without a display nobody can be asked.
  EXPECT_EQ(request({{"op", "setPolicy"}, {"policy", "dialog"}}).value("policy", ""), "dialog");
  writeText(plan, "cancel\n");
  EXPECT_EQ(request(ask).dump(), R"({"canceled":true,"ok":false})");
  Json headless = ask;
  headless.erase("display");
  EXPECT_EQ(request(headless).dump(), R"({"canceled":true,"ok":false})");
  Json odd = ask;
  odd["display"] = ":0; rm -rf /";
  EXPECT_EQ(request(odd).value("code", ""), "bad_request");

  // A dialog that cannot run, or ends without a word, is a failure, not a cancellation.
  writeText(dialog, "#!/bin/sh\nexit 1\n", 0755);
  EXPECT_EQ(request(ask).dump(), R"({"error":"The authorization dialog could not be shown.","ok":false})");
  fs::remove(dialog);
  EXPECT_EQ(request(ask).dump(), R"({"error":"The authorization dialog could not be shown.","ok":false})");
  EXPECT_EQ(request({{"op", "ping"}}).value("ok", false), true);

  const std::string log = readText(root_ + "/launchd.log");
  EXPECT_EQ(log.find("right password"), std::string::npos);
  EXPECT_EQ(log.find("Right password"), std::string::npos);
  EXPECT_NE(log.find("approved by alex"), std::string::npos) << log;
}

// A client that goes away while the dialog is up: the dialog goes, and nothing runs.
TEST_F(ServiceTest, DialogIsDismissedWhenTheClientGoesAway) {
  const std::string dialog = root_ + "/usr/libexec/macsim/authorization-dialog";
  writeText(root_ + "/private/etc/passwd", "alex:x:501:20:Alex Example:/Users/alex:/bin/bash\n");
  fs::create_directories(root_ + "/out");
  ::chmod((root_ + "/out").c_str(), 0777);
  writeText(dialog, "#!/bin/sh\necho $$ > " + root_ + "/out/pid\nexec sleep 30\n", 0755);
  const std::string ran = root_ + "/ran";
  const auto gone = client::request(
      {{"op", "authorize"}, {"prompt", "p"}, {"command", "touch " + ran}, {"display", ":99"}}, 300, socket_);
  EXPECT_FALSE(gone);
  ASSERT_TRUE(eventually([&] { return !readText(root_ + "/out/pid").empty(); }));
  const pid_t pid = std::stoi(readText(root_ + "/out/pid"));
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the dialog is still up";
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(ServiceTest, RestartKeepsRegistrationsGrantsAndPolicyAndStopsJobs) {
  const std::string runs = root_ + "/runs";
  const std::string bundle = makeBundle("Keep", "keep.plist",
                                        key("Label", "com.example.keep") + key("BundleProgram", "Contents/MacOS/Keep") +
                                            "<key>KeepAlive</key><true/><key>ThrottleInterval</key><integer>1</integer>\n",
                                        "echo $$ >> " + runs + "\nexec sleep 60\n");
  EXPECT_EQ(daemonRequest("register", bundle, "keep.plist").value("state", ""), "requiresApproval");
  EXPECT_EQ(daemonRequest("approve", bundle, "keep.plist").value("state", ""), "enabled");
  EXPECT_EQ(request({{"op", "grantFullDiskAccess"}, {"path", bundle}}).value("ok", false), true);
  EXPECT_EQ(request({{"op", "setPolicy"}, {"policy", "allow"}}).value("ok", false), true);
  ASSERT_TRUE(eventually([&] { return lines(readText(runs)).size() == 1; }));
  const int first = std::stoi(lines(readText(runs))[0]);

  stopService();
  EXPECT_NE(::kill(first, 0), 0) << "the job outlived the service";
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/private/var/db/macsim").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root_ + "/private/var/db/macsim/registrations.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  startService();
  EXPECT_EQ(daemonRequest("status", bundle, "keep.plist").value("state", ""), "enabled");
  EXPECT_EQ(request({{"op", "listFullDiskAccess"}}).value("bundles", Json::array()), Json::array({bundle}));
  EXPECT_EQ(request({{"op", "getPolicy"}}).value("policy", ""), "allow");
  ASSERT_TRUE(eventually([&] { return lines(readText(runs)).size() == 2; }));
  EXPECT_EQ(job("system/com.example.keep").value("fullDiskAccess", false), true);

  // A damaged registrations file is set aside, not trusted.
  stopService();
  writeText(root_ + "/private/var/db/macsim/registrations.json", "{\"registrations\":[{]", 0600);
  startService();
  EXPECT_EQ(daemonRequest("status", bundle, "keep.plist").value("state", ""), "notRegistered");
  EXPECT_TRUE(fs::exists(root_ + "/private/var/db/macsim/registrations.json.unreadable"));
}

}  // namespace
}  // namespace macsim::launchd
