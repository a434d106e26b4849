#include "macsim/tools/authorization/runner.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "foundation/json.h"
#include "foundation/process.h"
#include "foundation/testing/testing.h"

namespace macsim::authorization {
namespace {

using vesprin_testing::TempDir;

// A root service that answers one connection with a fixed line and keeps what it was sent.
class FakeService {
 public:
  FakeService(const std::string& path, std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeService() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  // The request line, once the exchange is over.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    char buffer[4096];
    while (request_.find('\n') == std::string::npos) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      request_.append(buffer, static_cast<std::size_t>(n));
    }
    (void)!::write(fd, reply_.data(), reply_.size());
    ::close(fd);
  }

  int listener_ = -1;
  std::string reply_;
  std::string request_;
  std::thread thread_;
};

const std::string pauseScript =
    "do shell script \"'/usr/local/bin/vesprin-server' 'pause'\" with prompt \"Vesprin Server "
    "needs \\\"your\\\" password.\" with administrator privileges";

TEST(Runner, SendsTheUnescapedCommandPromptAndDisplay) {
  TempDir dir;
  for (const auto& display : {std::optional<std::string>(":55"), std::optional<std::string>()}) {
    ::unlink((dir / "sock").c_str());
    FakeService service(dir / "sock", "{\"ok\":true,\"status\":0,\"stderr\":\"noise\\n\"}\n");
    EXPECT_FALSE(runScript(pauseScript, dir / "sock", display));
    const auto request = foundation::parseObject(service.request());
    ASSERT_TRUE(request);
    EXPECT_EQ(foundation::stringMember(*request, "op"), "authorize");
    EXPECT_EQ(foundation::stringMember(*request, "command"), "'/usr/local/bin/vesprin-server' 'pause'");
    EXPECT_EQ(foundation::stringMember(*request, "prompt"), "Vesprin Server needs \"your\" password.");
    EXPECT_EQ(foundation::stringMember(*request, "display"), display);
  }
}

TEST(Runner, RepliesBecomeScriptErrors) {
  static const struct {
    const char* reply;
    std::optional<int> number;
    const char* message;
  } cases[] = {
      {R"({"ok":true,"status":0,"stderr":""})", std::nullopt, ""},
      {R"({"ok":false,"canceled":true})", -128, "User canceled."},
      {R"({"ok":false,"number":-60005,"error":"The administrator user name or password was incorrect."})", -60005,
       "The administrator user name or password was incorrect."},
      {R"({"ok":false,"number":"-60005","error":"x"})", -2700, "x"},
      {R"({"ok":false,"number":99999999999,"error":"x"})", -2700, "x"},
      {R"({"ok":true,"status":3,"stderr":"not paired\n"})", 3, "not paired"},
      {R"({"ok":true,"status":1,"stderr":"two\nlines\n\n"})", 1, "two\nlines\n"},
      {R"({"ok":true,"status":2,"stderr":""})", 2, "The command exited with a non-zero status."},
      {R"({"ok":false,"code":"internal","error":"cannot run the command: x"})", -2700,
       "cannot run the command: x"},
      {R"({"ok":true})", -2700, "The authorization service gave an answer that cannot be read."},
      {R"(not json)", -2700, "The authorization service gave an answer that cannot be read."},
  };
  for (const auto& c : cases) {
    const auto error = errorForReply(foundation::parseObject(c.reply).value_or(foundation::Json()));
    if (!c.number) {
      EXPECT_FALSE(error) << c.reply;
      continue;
    }
    ASSERT_TRUE(error) << c.reply;
    EXPECT_EQ(error->number, *c.number) << c.reply;
    EXPECT_EQ(error->message, c.message) << c.reply;
  }
}

TEST(Runner, MissingServiceAndSyntaxErrors) {
  TempDir dir;
  auto error = runScript(pauseScript, dir / "absent.sock");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "The authorization service is not available (cannot connect to the root service at " +
                                (dir / "absent.sock") + ": No such file or directory).");

  FakeService silent(dir / "sock", "");
  error = runScript(pauseScript, dir / "sock");
  ASSERT_TRUE(error);
  EXPECT_NE(error->message.find("without an answer"), std::string::npos) << error->message;

  error = runScript("do shell script \"ls\"", dir / "absent.sock");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->number, -2741) << "a syntax error is found before any service is asked";
}

TEST(Osascript, ReportsOnStandardErrorAndExitsOne) {
  TempDir dir;
  const std::vector<std::string> environment{"MACSIM_LAUNCHD_SOCKET=" + (dir / "sock"), "DISPLAY=:7"};
  {
    FakeService service(dir / "sock", "{\"ok\":true,\"status\":5,\"stderr\":\"went wrong\\n\"}\n");
    const auto r = foundation::runProcess(MACSIM_OSASCRIPT, {"-e", pauseScript}, environment,
                                          foundation::OutputCapture::Separate);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.error, "0:" + std::to_string(pauseScript.size()) +
                           ": execution error: went wrong (5)\n");
    const auto request = foundation::parseObject(service.request());
    ASSERT_TRUE(request);
    EXPECT_EQ(foundation::stringMember(*request, "display"), ":7");
  }
  {
    ::unlink((dir / "sock").c_str());
    FakeService service(dir / "sock",
                        "{\"error\":\"The administrator user name or password was incorrect.\",\"number\":-60005,\"ok\":false}\n");
    const auto r = foundation::runProcess(MACSIM_OSASCRIPT, {"-e", pauseScript}, environment,
                                          foundation::OutputCapture::Separate);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.error.ends_with(": execution error: The administrator user name or password was incorrect. (-60005)\n"))
        << r.error;
  }
  ::unlink((dir / "sock").c_str());
  FakeService service(dir / "sock", "{\"ok\":true,\"status\":0,\"stderr\":\"chatter\"}\n");
  const auto r = foundation::runProcess(MACSIM_OSASCRIPT, {"-e", pauseScript}, environment,
                                        foundation::OutputCapture::Separate);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output + r.error, "");
}

}  // namespace
}  // namespace macsim::authorization
