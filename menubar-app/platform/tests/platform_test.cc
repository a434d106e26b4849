// The ports' implementations for this system (over the simulated Mac, Qt, syslog, property list
// files), against a fake root service, fake programs, real files and sockets.
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>

#include "foundation/testing/testing.h"
#include "foundation/process.h"
#include "menubar-app/platform/linux/environment_temporary_directory.h"
#include "menubar-app/platform/linux/macsim_url_reception.h"
#include "menubar-app/platform/linux/qt_pasteboard.h"
#include "menubar-app/platform/linux/qt_alerts.h"
#include "menubar-app/platform/linux/macsim_script_execution.h"
#include "menubar-app/platform/linux/macsim_service_management.h"
#include "menubar-app/platform/linux/syslog_system_log.h"
#include "menubar-app/platform/linux/plist_user_defaults.h"
#include "menubar-app/platform/linux/macsim_workspace.h"
#include "menubar-app/platform/linux/system_version_plist_os_version.h"
#include "macsim/sandbox/system_version.h"
#include "menubar-app/platform/testing/fake_root_service.h"

using foundation::Json;
using platform::RegistrationState;

namespace {

void spin(const std::function<bool()>& until, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!until() && std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

TEST(ServiceRegistration, SpeaksTheRootServicesProtocol) {
  vesprin_testing::TempDir dir{"vesprin-registration"};
  std::atomic<bool> waitAnswered{false};
  apptest::FakeRootService service(dir / "launchd.sock", [&](const Json& request) -> Json {
    const std::string op = request.value("op", "");
    if (op == "status") return {{"ok", true}, {"state", request["kind"] == "daemon" ? "requiresApproval" : "enabled"}};
    if (op == "register" && request["kind"] == "daemon")
      return {{"ok", false}, {"code", "not_found"}, {"state", "notFound"}, {"error", "The launchd property list was not found."}};
    if (op == "unregister" && request.contains("wait")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // until the job has ended
      waitAnswered = true;
    }
    return {{"ok", true}, {"state", "notRegistered"}};
  });
  platform::MacsimServiceManagement services("/Applications/Vesprin Server.app", service.socketPath());
  auto app = services.mainApp();
  auto daemon = services.daemon("com.vesprin.server.supervisor.plist");

  EXPECT_EQ(app->status(), RegistrationState::enabled);
  EXPECT_EQ(daemon->status(), RegistrationState::requiresApproval);
  EXPECT_TRUE(app->registerService());
  const auto refused = daemon->registerService();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The launchd property list was not found.");
  EXPECT_TRUE(daemon->unregisterService());

  std::atomic<int> completions{0};
  std::thread::id completionThread;
  bool answeredFirst = false;
  daemon->unregisterService([&](foundation::Status status) {
    answeredFirst = waitAnswered.load() && status.ok();
    completionThread = std::this_thread::get_id();
    ++completions;
  });
  EXPECT_TRUE(vesprin_testing::eventually([&] { return completions.load() == 1; }));
  EXPECT_TRUE(answeredFirst);
  EXPECT_NE(completionThread, std::this_thread::get_id());

  const std::string bundle = "/Applications/Vesprin Server.app";
  const std::string plist = "com.vesprin.server.supervisor.plist";
  const std::vector<Json> expected = {
      {{"op", "status"}, {"kind", "loginItem"}, {"bundle", bundle}},
      {{"op", "status"}, {"kind", "daemon"}, {"bundle", bundle}, {"plist", plist}},
      {{"op", "register"}, {"kind", "loginItem"}, {"bundle", bundle}},
      {{"op", "register"}, {"kind", "daemon"}, {"bundle", bundle}, {"plist", plist}},
      {{"op", "unregister"}, {"kind", "daemon"}, {"bundle", bundle}, {"plist", plist}},
      {{"op", "unregister"}, {"kind", "daemon"}, {"bundle", bundle}, {"plist", plist}, {"wait", true}},
  };
  EXPECT_EQ(service.requests(), expected);
}

TEST(ServiceRegistration, NoServiceToTalkTo) {
  platform::MacsimServiceManagement services("/Applications/Vesprin Server.app", "/nonexistent/launchd.sock");
  auto daemon = services.daemon("com.vesprin.server.supervisor.plist");
  EXPECT_EQ(daemon->status(), RegistrationState::notFound);
  const auto registered = daemon->registerService();
  ASSERT_FALSE(registered);
  EXPECT_NE(registered.error().find("not available"), std::string::npos) << registered.error();
  std::atomic<int> completions{0};
  daemon->unregisterService([&](foundation::Status status) {
    EXPECT_FALSE(status.ok());
    ++completions;
  });
  EXPECT_TRUE(vesprin_testing::eventually([&] { return completions.load() == 1; }));
}

TEST(ScriptExecution, InProcessThroughTheAuthorizationService) {
  vesprin_testing::TempDir dir{"vesprin-scripts"};
  std::vector<Json> answers = {
      {{"ok", true}, {"status", 0}, {"stderr", ""}},
      {{"ok", true}, {"status", 3}, {"stderr", "vesprin-server: not paired\n"}},
      {{"ok", false}, {"canceled", true}},
      {{"ok", false}, {"number", -60005}, {"error", "The administrator user name or password was incorrect."}},
  };
  std::size_t next = 0;
  apptest::FakeRootService service(dir / "launchd.sock", [&](const Json&) { return answers[next++]; });
  ::setenv("DISPLAY", ":77", 1);
  platform::MacsimScriptExecution scripts("/usr/bin/osascript", service.socketPath());
  const std::string script =
      "do shell script \"'/usr/local/bin/vesprin-server' 'pause'\" with prompt \"Say \\\"yes\\\".\" with administrator "
      "privileges";

  using Kind = platform::ScriptRun::Kind;
  auto run = scripts.runInProcess(script);
  EXPECT_EQ(run.kind, Kind::succeeded);
  run = scripts.runInProcess(script);
  EXPECT_EQ(run.kind, Kind::failed);
  EXPECT_EQ(run.number, 3);
  EXPECT_EQ(run.message, "vesprin-server: not paired");
  run = scripts.runInProcess(script);
  EXPECT_EQ(run.number, -128);
  run = scripts.runInProcess(script);
  EXPECT_EQ(run.number, -60005);
  EXPECT_EQ(run.message, "The administrator user name or password was incorrect.");
  ASSERT_EQ(service.requests().size(), 4u);
  EXPECT_EQ(service.requests()[0], (Json{{"op", "authorize"},
                                         {"command", "'/usr/local/bin/vesprin-server' 'pause'"},
                                         {"prompt", "Say \"yes\"."},
                                         {"display", ":77"}}));

  // No script object can be made of these; nothing reaches the service.
  for (const std::string& bad : {script + "\xFF", std::string("do shell script \"a\0b\"", 20)})
    EXPECT_EQ(scripts.runInProcess(bad).kind, Kind::notPrepared);
  EXPECT_EQ(service.requests().size(), 4u);
  // A statement the interpreter does not take is a failure with its message, not a success.
  run = scripts.runInProcess("display dialog \"hi\"");
  EXPECT_EQ(run.kind, Kind::failed);
  EXPECT_EQ(run.number, -2741);
  ::unsetenv("DISPLAY");
}

TEST(ScriptExecution, OsascriptChild) {
  vesprin_testing::TempDir dir{"vesprin-osascript"};
  const std::string fake = dir / "osascript";
  vesprin_testing::writeFile(fake,
                             "#!/bin/sh\n"
                             "printf '%s|%s|%s' \"$#\" \"$1\" \"$2\" > \"$(dirname \"$0\")/argv\"\n"
                             "echo standard output is discarded\n"
                             "printf 'mark=%s ' \"$VESPRIN_TEST_MARK\" >&2\n"
                             "if [ \"$2\" = big ]; then head -c 1048576 /dev/zero | tr '\\0' x >&2; fi\n"
                             "if [ \"$2\" = bytes ]; then printf 'a\\377b' >&2; fi\n"
                             "exit 3\n",
                             0755);
  ::setenv("VESPRIN_TEST_MARK", "inherited", 1);
  platform::MacsimScriptExecution scripts(fake);

  auto run = scripts.runOsascript("do shell script \"x\" with prompt \"p\" with administrator privileges");
  EXPECT_TRUE(run.launched);
  EXPECT_EQ(run.exitStatus, 3);
  EXPECT_EQ(run.errorOutput, "mark=inherited ");
  EXPECT_EQ(vesprin_testing::readFile(dir / "argv"),
            "2|-e|do shell script \"x\" with prompt \"p\" with administrator privileges");

  run = scripts.runOsascript("big");
  EXPECT_EQ(run.exitStatus, 3);
  EXPECT_EQ(run.errorOutput.size(), std::string("mark=inherited ").size() + (1u << 20));

  run = scripts.runOsascript("bytes");
  EXPECT_EQ(run.errorOutput, "mark=inherited a\xEF\xBF\xBD" "b");

  EXPECT_FALSE(platform::MacsimScriptExecution(dir / "missing").runOsascript("x").launched);
  EXPECT_FALSE(scripts.runOsascript(std::string("a\0b", 3)).launched);
  ::unsetenv("VESPRIN_TEST_MARK");
}

TEST(UserDefaults, AnXMLPropertyListReplacedWhole) {
  vesprin_testing::TempDir dir{"vesprin-defaults"};
  const std::string file = dir / "Library/Preferences/com.vesprin.server.plist";
  platform::PlistUserDefaults defaults(file);
  EXPECT_EQ(defaults.boolean("pairingPromptShown"), std::nullopt);
  EXPECT_EQ(defaults.strings("explainedOwnerControls"), std::nullopt);

  ASSERT_TRUE(defaults.setBoolean("pairingPromptShown", true));
  ASSERT_TRUE(defaults.setStrings("explainedOwnerControls", {"gui", "a & <b>"}));
  ASSERT_TRUE(defaults.setBoolean("pairingPromptShown", false));  // replaced, not added
  EXPECT_EQ(defaults.boolean("pairingPromptShown"), false);
  EXPECT_EQ(defaults.strings("explainedOwnerControls"), (std::vector<std::string>{"gui", "a & <b>"}));
  EXPECT_EQ(vesprin_testing::readFile(file),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "\t<dict>\n"
            "\t\t<key>explainedOwnerControls</key>\n"
            "\t\t<array>\n"
            "\t\t\t<string>gui</string>\n"
            "\t\t\t<string>a &amp; &lt;b&gt;</string>\n"
            "\t\t</array>\n"
            "\t\t<key>pairingPromptShown</key>\n"
            "\t\t<false />\n"
            "\t</dict>\n"
            "</plist>\n");
  EXPECT_EQ(vesprin_testing::lstatOf(file).st_mode & 07777, 0600u);
  EXPECT_EQ(vesprin_testing::lstatOf(dir / "Library/Preferences").st_mode & 07777, 0700u);
  // Of the wrong type: absent.
  EXPECT_EQ(defaults.strings("pairingPromptShown"), std::nullopt);
  EXPECT_EQ(defaults.boolean("explainedOwnerControls"), std::nullopt);
  EXPECT_FALSE(defaults.setStrings("k", {"control\x01"}));
  EXPECT_FALSE(defaults.setStrings("k", {"\xFF"}));
}

TEST(UserDefaults, KeepsWhatOthersWroteAndNeverBreaksTheFile) {
  vesprin_testing::TempDir dir{"vesprin-defaults"};
  const std::string file = dir / "com.vesprin.server.plist";
  vesprin_testing::writeFile(file,
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                             "<key>SUEnableAutomaticChecks</key><integer>1</integer>"
                             "<key>nested</key><dict><key>a</key><real>1.5</real></dict>"
                             "<key>explainedOwnerControls</key><array><string>gui</string><integer>2</integer></array>"
                             "<key>fullDiskAccessPromptShown</key><true/>"
                             "</dict></plist>\n",
                             0600);
  platform::PlistUserDefaults defaults(file);
  EXPECT_EQ(defaults.boolean("fullDiskAccessPromptShown"), true);
  EXPECT_EQ(defaults.strings("explainedOwnerControls"), std::nullopt);  // an element is no string
  const ino_t before = vesprin_testing::lstatOf(file).st_ino;
  ASSERT_TRUE(defaults.setBoolean("pairingPromptShown", true));
  EXPECT_NE(vesprin_testing::lstatOf(file).st_ino, before);  // renamed into place
  const std::string text = vesprin_testing::readFile(file);
  for (const char* kept : {"<key>SUEnableAutomaticChecks</key>", "<integer>1</integer>", "<real>1.5</real>",
                           "<key>fullDiskAccessPromptShown</key>", "<key>pairingPromptShown</key>"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept;

  // A file that is no property list is left as it is, and nothing is stored.
  vesprin_testing::writeFile(file, "garbage", 0600);
  EXPECT_FALSE(defaults.setBoolean("pairingPromptShown", true));
  EXPECT_EQ(vesprin_testing::readFile(file), "garbage");
  EXPECT_EQ(defaults.boolean("pairingPromptShown"), std::nullopt);
}

TEST(LaunchServicesRequest, Table) {
  using Kind = platform::LaunchServicesRequest::Kind;
  const struct {
    const char* line;
    Kind kind;
    std::vector<std::string> urls;
    bool ok;
  } cases[] = {
      {R"({"op":"openURLs","urls":["vesprin-server://pair?a=1","b"]})", Kind::openURLs, {"vesprin-server://pair?a=1", "b"}, true},
      {R"({"op":"openURLs","urls":[]})", Kind::invalid, {}, false},
      {R"({"op":"activate"})", Kind::activate, {}, true},
      {R"({"op":"openURLs","urls":["a",1]})", Kind::invalid, {}, false},
      {R"({"op":"openURLs","urls":"a"})", Kind::invalid, {}, false},
      {R"({"op":"openURLs"})", Kind::invalid, {}, false},
      {R"({"op":"quit"})", Kind::invalid, {}, false},
      {R"({"urls":[]})", Kind::invalid, {}, false},
      {"not json", Kind::invalid, {}, false},
  };
  for (const auto& c : cases) {
    const auto request = platform::readLaunchServicesRequest(c.line);
    EXPECT_EQ(request.kind, c.kind) << c.line;
    EXPECT_EQ(request.urls, c.urls) << c.line;
    const auto reply = foundation::parseObject(request.reply);
    ASSERT_TRUE(reply) << request.reply;
    ASSERT_EQ(request.reply.back(), '\n');
    EXPECT_EQ(foundation::boolMember(*reply, "ok"), c.ok) << c.line;
    if (!c.ok) {
      EXPECT_TRUE(foundation::stringMember(*reply, "error")) << c.line;
    }
  }
}

namespace {

// Connects to `path`, sends `bytes`, and returns what comes back until the receiver closes or
// the event loop has had `ms` to answer.
std::string talk(const std::string& path, const std::string& bytes, int ms = 2000) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "(no connection)";
  }
  std::thread sender([fd, bytes] {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  });
  std::string received;
  bool closed = false;
  spin(
      [&] {
        char chunk[256];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) received.append(chunk, static_cast<std::size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN)) closed = true;
        return closed || received.find('\n') != std::string::npos;
      },
      ms);
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  return closed && received.empty() ? "(closed)" : received;
}

}  // namespace

TEST(MacsimUrlReception, DeliversURLsInOrderAfterAnswering) {
  vesprin_testing::TempDir dir{"vesprin-ls"};
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  std::vector<std::vector<std::string>> opened;
  int activations = 0;
  {
    platform::MacsimUrlReception receiver("com.vesprin.server", dir.path());
    ASSERT_TRUE(receiver.start([&](const std::vector<std::string>& urls) { opened.push_back(urls); },
                               [&] { ++activations; }));
    EXPECT_EQ(receiver.socketPath(), dir / "macsim-launchservices/com.vesprin.server.sock");
    EXPECT_EQ(vesprin_testing::lstatOf(dir / "macsim-launchservices").st_mode & 07777, 0700u);

    EXPECT_EQ(talk(receiver.socketPath(), R"({"op":"openURLs","urls":["u1","u2"]})" "\n"), "{\"ok\":true}\n");
    EXPECT_EQ(talk(receiver.socketPath(), R"({"op":"openURLs","urls":["u3"]})" "\n"), "{\"ok\":true}\n");
    EXPECT_EQ(talk(receiver.socketPath(), "{\"op\":\"activate\"}\n"), "{\"ok\":true}\n");
    EXPECT_NE(talk(receiver.socketPath(), "{\"op\":\"x\"}\n").find("\"ok\":false"), std::string::npos);
    // Longer than 64 KiB: refused, nothing delivered.
    EXPECT_NE(talk(receiver.socketPath(), R"({"op":"openURLs","urls":[")" + std::string(70000, 'x') + "\"]}\n")
                  .find("\"ok\":false"),
              std::string::npos);
    // A sender that only looks whether someone listens, and goes: no harm done.
    {
      int probe = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, receiver.socketPath().c_str(), sizeof address.sun_path - 1);
      EXPECT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ::close(probe);
    }
    spin([] { return false; }, 50);
    EXPECT_EQ(talk(receiver.socketPath(), R"({"op":"openURLs","urls":["u4"]})" "\n"), "{\"ok\":true}\n");
    spin([&] { return opened.size() >= 3 && activations == 1; }, 500);
    EXPECT_EQ(opened, (std::vector<std::vector<std::string>>{{"u1", "u2"}, {"u3"}, {"u4"}}));
    EXPECT_EQ(activations, 1);

    // A second instance finds this one alive and does not listen.
    platform::MacsimUrlReception second("com.vesprin.server", dir.path());
    EXPECT_FALSE(second.start([](const std::vector<std::string>&) {}, [] {}));
  }
  // Gone with its receiver.
  EXPECT_EQ(vesprin_testing::lstatOf(dir / "macsim-launchservices/com.vesprin.server.sock").st_mode, 0u);
}

TEST(MacsimUrlReception, StoppingGivesThePlaceUpForAnotherInstance) {
  vesprin_testing::TempDir dir{"vesprin-ls"};
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  int firstOpened = 0;
  std::vector<std::string> secondOpened;
  platform::MacsimUrlReception first("com.vesprin.server", dir.path());
  ASSERT_TRUE(first.start([&](const std::vector<std::string>&) { ++firstOpened; }, [] {}));
  const std::string socket = first.socketPath();
  first.stop();
  EXPECT_EQ(vesprin_testing::lstatOf(socket).st_mode, 0u);
  EXPECT_EQ(talk(socket, R"({"op":"openURLs","urls":["u1"]})" "\n"), "(no connection)");

  platform::MacsimUrlReception second("com.vesprin.server", dir.path());
  ASSERT_TRUE(second.start([&](const std::vector<std::string>& urls) { secondOpened = urls; }, [] {}));
  first.stop();  // stopped already: the other's place stays its own
  EXPECT_EQ(talk(socket, R"({"op":"openURLs","urls":["u2"]})" "\n"), "{\"ok\":true}\n");
  spin([&] { return !secondOpened.empty(); }, 500);
  EXPECT_EQ(secondOpened, std::vector<std::string>{"u2"});
  EXPECT_EQ(firstOpened, 0);
}

// A URL sent while the main loop was held (by an authentication dialog, say) and not yet read
// is handed over, and answered, when the reception stops: it goes on with the relaunch.
TEST(MacsimUrlReception, StoppingHandsOverWhatHasComeAlready) {
  vesprin_testing::TempDir dir{"vesprin-ls"};
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  std::vector<std::vector<std::string>> opened;
  platform::MacsimUrlReception receiver("com.vesprin.server", dir.path());
  ASSERT_TRUE(receiver.start([&](const std::vector<std::string>& urls) { opened.push_back(urls); }, [] {}));
  int fds[2];
  for (int& fd : fds) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, receiver.socketPath().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  const std::string first = R"({"op":"openURLs","urls":["u1","u2"]})" "\n";
  const std::string second = R"({"op":"openURLs","urls":["u3"]})" "\n";
  ASSERT_EQ(::send(fds[0], first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
  ASSERT_EQ(::send(fds[1], second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
  receiver.stop();
  EXPECT_EQ(opened, (std::vector<std::vector<std::string>>{{"u1", "u2"}, {"u3"}}));
  for (const int fd : fds) {
    char reply[64] = {};
    EXPECT_GT(::recv(fd, reply, sizeof reply - 1, 0), 0);
    EXPECT_STREQ(reply, "{\"ok\":true}\n");
    ::close(fd);
  }
  spin([] { return false; }, 50);
  EXPECT_EQ(opened.size(), 2u);  // nothing twice
}

TEST(MacsimUrlReception, RemovesADeadSocketAndRefusesAnUnsafeDirectory) {
  vesprin_testing::TempDir dir{"vesprin-ls"};
  const std::string place = dir / "macsim-launchservices";
  ASSERT_EQ(::mkdir(place.c_str(), 0700), 0);
  {
    // A socket nobody listens on any more.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (place + "/com.vesprin.server.sock").c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  {
    platform::MacsimUrlReception receiver("com.vesprin.server", dir.path());
    EXPECT_TRUE(receiver.start([](const std::vector<std::string>&) {}, [] {}));
  }
  ASSERT_EQ(::chmod(place.c_str(), 0755), 0);
  platform::MacsimUrlReception open("com.vesprin.server", dir.path());
  EXPECT_FALSE(open.start([](const std::vector<std::string>&) {}, [] {}));
  ASSERT_EQ(::rmdir(place.c_str()), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), place.c_str()), 0);
  platform::MacsimUrlReception linked("com.vesprin.server", dir.path());
  EXPECT_FALSE(linked.start([](const std::vector<std::string>&) {}, [] {}));
}

class LaunchServicesPeers : public vesprin_testing::RootTest {
  std::string whyRoot() const override { return "it connects as another user"; }
};

TEST_F(LaunchServicesPeers, OnlyTheSameUserIsHeard) {
  vesprin_testing::TempDir dir{"vesprin-ls"};
  std::vector<std::string> opened;
  platform::MacsimUrlReception receiver("com.vesprin.server", dir.path());
  ASSERT_TRUE(receiver.start([&](const std::vector<std::string>& urls) { opened = urls; }, [] {}));
  // Let another user reach the socket at all, so that the peer check is what stops it.
  ASSERT_EQ(::chmod((dir / "macsim-launchservices").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(receiver.socketPath().c_str(), 0777), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, receiver.socketPath().c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    // The receiver may close before the request is even written: a refusal as well.
    ::signal(SIGPIPE, SIG_IGN);
    const char line[] = "{\"op\":\"openURLs\",\"urls\":[\"evil\"]}\n";
    if (::write(fd, line, sizeof line - 1) < 0) ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 5);
    char reply[64];
    // Closed without an answer (reset, as the request was never read).
    const ssize_t n = ::read(fd, reply, sizeof reply);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 4);
  }
  int status = 0;
  spin([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  EXPECT_EQ(foundation::decodeWaitStatus(status), 0) << "child status " << status;
  spin([] { return false; }, 200);
  EXPECT_TRUE(opened.empty());
}

class SystemLogLine : public vesprin_testing::RootTest {
  std::string whyRoot() const override { return "it mounts a private /dev with a log socket"; }
};

TEST_F(SystemLogLine, OneEntryUnderTheApplicationsNameWithTheTextAsIs) {
  const pid_t child = ::fork();
  if (child == 0) {
    // A private /dev with a log socket of our own, seen by nobody else.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
      ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    platform::SyslogSystemLog().write("Vesprin Server: registering the supervisor failed: 100% %s %n");
    char entry[1024] = {};
    const ssize_t n = ::recv(fd, entry, sizeof entry - 1, MSG_DONTWAIT);
    if (n <= 0) ::_exit(4);
    const std::string text(entry, static_cast<std::size_t>(n));
    // <priority>timestamp ident[pid]: message, priority user.err = 8 + 3.
    const bool ok = text.rfind("<11>", 0) == 0 && text.find(" Vesprin Server[") != std::string::npos &&
                    text.find("]: Vesprin Server: registering the supervisor failed: 100% %s %n") != std::string::npos;
    ::_exit(ok ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(foundation::decodeWaitStatus(status), 0);
}

TEST(TemporaryDirectory, TheUsersFolderFromTheEnvironment) {
  EXPECT_EQ(platform::temporaryDirectoryFrom("/var/folders/ab/cd/T/"), "/var/folders/ab/cd/T/");
  EXPECT_EQ(platform::temporaryDirectoryFrom("/var/folders/ab/cd/T"), "/var/folders/ab/cd/T/");
  EXPECT_EQ(platform::temporaryDirectoryFrom("relative/T"), "/tmp/");
  EXPECT_EQ(platform::temporaryDirectoryFrom(""), "/tmp/");
  EXPECT_EQ(platform::temporaryDirectoryFrom(nullptr), "/tmp/");
}

TEST(QtPasteboard, TextOnlyWhenItHoldsText) {
  platform::QtPasteboard pasteboard;
  QGuiApplication::clipboard()->setText(QString::fromUtf8("  vsp_mac_pair_\u2026 \n"));
  EXPECT_EQ(pasteboard.text(), "  vsp_mac_pair_\u2026 \n");
  auto* image = new QMimeData;
  image->setData("image/png", QByteArray("\x89PNG"));
  QGuiApplication::clipboard()->setMimeData(image);
  EXPECT_EQ(pasteboard.text(), std::nullopt);
  QGuiApplication::clipboard()->clear();
  EXPECT_EQ(pasteboard.text(), std::nullopt);
}

TEST(QtAlerts, TheFirstButtonIsTheDefaultAndCancelTheEscape) {
  const auto answer = [](std::function<void(QMessageBox*)> act) {
    QTimer::singleShot(0, [act] {
      spin([] { return QApplication::activeModalWidget() != nullptr; });
      act(qobject_cast<QMessageBox*>(QApplication::activeModalWidget()));
    });
  };
  platform::QtAlerts alerts;
  const platform::Alert confirm{"Uninstall Vesprin Server?", "This removes…", {"Uninstall", "Cancel"}};

  answer([](QMessageBox* box) {
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Uninstall Vesprin Server?");
    EXPECT_EQ(box->informativeText(), "This removes…");
    EXPECT_EQ(box->defaultButton()->text(), "Uninstall");
    QTest::keyClick(box, Qt::Key_Return);
  });
  EXPECT_EQ(alerts.runModal(confirm), 0);

  answer([](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); });
  EXPECT_EQ(alerts.runModal(confirm), 1);

  answer([](QMessageBox* box) {
    // Shown and read as it is written, the ampersand no mnemonic.
    auto* button = box->findChild<QPushButton*>("alertButton1");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name), "Open Privacy & Security");
    EXPECT_TRUE(button->shortcut().isEmpty());
    button->click();
  });
  EXPECT_EQ(alerts.runModal(platform::Alert{"m", "", {"OK", "Open Privacy & Security"}}), 1);

  answer([](QMessageBox* box) {
    EXPECT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->defaultButton()->text(), "OK");
    QTest::keyClick(box, Qt::Key_Escape);
  });
  EXPECT_EQ(alerts.runModal(platform::Alert{"Vesprin Server couldn\u2019t install itself", "ditto: failed", {}}), 0);
}

TEST(OsVersion, ReadsTheVersionTheSimulatedMacWasCreatedWith) {
  vesprin_testing::TempDir dir{"vesprin-os-version"};
  const std::string file = dir / "SystemVersion.plist";
  static const struct {
    const char* created;
    platform::OperatingSystemVersion read;
  } cases[] = {{"15.0", {15, 0, 0}}, {"14.6.1", {14, 6, 1}}, {"27.3", {27, 3, 0}}, {"26.0", {26, 0, 0}}};
  for (const auto& c : cases) {
    const auto version = macsim::parseOsVersion(c.created);
    ASSERT_TRUE(version) << c.created;
    vesprin_testing::writeFile(file, macsim::systemVersionPlist(*version));
    EXPECT_EQ(platform::SystemVersionPlistOsVersion(file).operatingSystemVersion(), c.read) << c.created;
  }
  // Anything else reads as earlier than every release.
  ::unlink(file.c_str());
  EXPECT_EQ(platform::SystemVersionPlistOsVersion(file).operatingSystemVersion(), (platform::OperatingSystemVersion{}));
  vesprin_testing::writeFile(file, "<plist><dict><key>ProductVersion</key><integer>15</integer></dict></plist>");
  EXPECT_EQ(platform::SystemVersionPlistOsVersion(file).operatingSystemVersion(), (platform::OperatingSystemVersion{}));
  for (const char* text : {"", "15.", ".1", "15.0.0.1", "15.x", "-1.0", "1234567.0"})
    EXPECT_EQ(platform::parseProductVersion(text), (platform::OperatingSystemVersion{})) << text;
}

TEST(WorkspacePort, TrashesUnderTheFindersNamesAndGivesBundleIcons) {
  vesprin_testing::TempDir dir{"vesprin-workspace"};
  const std::string home = dir / "Users/alex";
  vesprin_testing::writeFile(home + "/.keep", "");
  const char* oldHome = ::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", home.c_str(), 1);
  platform::MacsimWorkspace workspace;

  std::vector<std::string> trashed;
  for (int i = 0; i < 2; ++i) {
    vesprin_testing::writeFile(dir / "Applications/Vesprin Server.app/Contents/Info.plist", "<plist/>");
    workspace.moveToTrash(dir / "Applications/Vesprin Server.app", [&](foundation::Result<std::string> result) {
      ASSERT_TRUE(result.ok()) << result.error();
      trashed.push_back(*result);
    });
  }
  EXPECT_EQ(trashed, (std::vector<std::string>{home + "/.Trash/Vesprin Server.app", home + "/.Trash/Vesprin Server 2.app"}));
  bool failed = false;
  workspace.moveToTrash(dir / "Applications/Vesprin Server.app",
                        [&](foundation::Result<std::string> result) { failed = !result.ok(); });
  EXPECT_TRUE(failed);

  const std::string withIcon = dir / "With.app";
  vesprin_testing::writeFile(withIcon + "/Contents/Info.plist",
                             "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                             "<string>com.example.with</string><key>CFBundleIconFile</key><string>AppIcon.png</string>"
                             "</dict></plist>");
  vesprin_testing::writeFile(withIcon + "/Contents/Resources/AppIcon.png", "png");
  EXPECT_EQ(workspace.fileIcon(withIcon), withIcon + "/Contents/Resources/AppIcon.png");
  vesprin_testing::writeFile(dir / "Without.app/Contents/Info.plist",
                             "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>");
  EXPECT_EQ(workspace.fileIcon(dir / "Without.app"), std::nullopt);
  EXPECT_FALSE(workspace.openFile(dir / "missing.log").ok());
  EXPECT_FALSE(workspace.revealInFinder(dir / "missing.app").ok());
  ::setenv("HOME", savedHome.c_str(), 1);
}
