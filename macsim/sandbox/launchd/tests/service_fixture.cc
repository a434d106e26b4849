/*
 * Runs the launchd service as a child process over a temporary root and gives tests the means to
 * drive it and watch it. SetUp lays out the programs, the signing tool and a fresh key below root_
 * before startService forks the service, and the other helpers rely on the root_, socket_ and
 * service_ values set on that path. Requests travel over the socket as JSON, from the test process
 * itself or from a forked child that has changed its user, while the command line tools find the
 * same socket through their environment. What the service did is read back from its log, from
 * /proc and from files its jobs write.
 */
#include "macsim/sandbox/launchd/tests/service_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "foundation/text.h"
#include "macsim/client/client.h"

namespace macsim::launchd::testing {

// `body` goes in verbatim, so callers pass finished XML elements and escape any markup characters
// themselves.
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

std::string key(const std::string& name, const std::string& value) {
  return "<key>" + name + "</key><string>" + value + "</string>\n";
}

std::string arguments(const std::vector<std::string>& argv) {
  std::string text = "<key>ProgramArguments</key><array>";
  for (const auto& argument : argv) text += "<string>" + argument + "</string>";
  return text + "</array>\n";
}

// Empty pieces are dropped, so "a\nb\n" gives two entries; the tests count a job's runs by this
// size.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto piece : foundation::splitNonEmpty(text, '\n')) out.emplace_back(piece);
  return out;
}

// When the base class skips, nothing below is set up and service_ stays -1, which makes the
// stopService call in TearDown do nothing.
void ServiceTest::SetUp() {
  RootTest::SetUp();
  if (IsSkipped()) return;
  ASSERT_FALSE(dir_.path().empty());
  root_ = dir_.path();
  ::chmod(root_.c_str(), 0755);  // other users connect to the socket below it and run its programs
  socket_ = root_ + "/private/var/run/macsim/launchd.sock";
  // The programs come from the source tree, which other users may not be able to reach.
  for (const char* name : {"job.sh", "dialog.sh"})
    writeFile(root_ + "/programs/" + name, readFile(std::string(MACSIM_LAUNCHD_TEST_PROGRAMS) + "/" + name), 0755);
  // The code signing tool where the service looks for it, and a key of this test's own as
  // the only trusted anchor.
  writeFile(root_ + "/usr/bin/codesign", readFile(MACSIM_CODESIGN), 0755);
  fs::create_directories(root_ + "/keys");
  ::chmod((root_ + "/keys").c_str(), 0700);
  const auto generated = foundation::runProcess(MACSIM_CODESIGN, {"--generate-key", root_ + "/keys"}, {"PATH=/usr/bin:/bin"},
                                                foundation::OutputCapture::Combined);
  ASSERT_EQ(generated.status, 0) << generated.output;
  // Only the public half becomes an anchor; signing.key stays in keys, where sign() uses it.
  writeFile(root_ + "/private/var/db/macsim/codesign-anchors/test.pub", readFile(root_ + "/keys/signing.pub"));
  startService();
}

void ServiceTest::TearDown() {
  stopService();
}

// Returns once the service answers a ping, or records a failure with the log after ten seconds. A
// service already running must be stopped first, since service_ holds a single pid.
void ServiceTest::startService() {
  const std::string log = root_ + "/launchd.log";
  service_ = ::fork();
  if (service_ == 0) {
    // Appending keeps the output from before a restart, so serviceLog() covers the whole test.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The descriptors of a service started as the sandbox starts it on a usual host.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The soft limit may not exceed the hard one: a hard limit of 4096 gives 1024, one of 512
    // gives 512.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1024);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(MACSIM_LAUNCHD, MACSIM_LAUNCHD, "--root", root_.c_str(), nullptr);
    // Reached only when exec fails. _exit ends the forked copy without running the test program's
    // own exit handlers.
    _exit(127);
  }
  ASSERT_GT(service_, 0);
  // Until the socket accepts connections, request() reports a client failure with "ok" false,
  // which simply means another try.
  ASSERT_TRUE(vesprin_testing::eventually([&] { return request({{"op", "ping"}}, 2000).value("ok", false); }, 10000))
      << readFile(log);
}

// Blocks until the process has ended and been reaped. The guard makes a second call harmless and
// keeps kill from ever getting -1, which would signal every process it may reach.
void ServiceTest::stopService() {
  if (service_ <= 0) return;
  ::kill(service_, SIGTERM);
  int status = 0;
  ::waitpid(service_, &status, 0);
  service_ = -1;
}

Json ServiceTest::request(const Json& body, int timeoutMs) {
  const auto result = client::request(body, timeoutMs, socket_);
  return result ? *result : Json{{"ok", false}, {"clientError", result.error()}};
}

// Giving up root cannot be undone, so a forked child does it and passes the answer back through a
// pipe as text. A child that cannot change its user writes nothing, and the result is then Json().
Json ServiceTest::requestAs(uid_t uid, const Json& body, int timeoutMs) {
  int pipe[2];
  if (::pipe(pipe) != 0) return Json();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    // The groups must go first: once setuid has given up root, setgroups and setgid would be
    // refused.
    if (::setgroups(0, nullptr) != 0 || ::setgid(20) != 0 || ::setuid(uid) != 0) _exit(1);
    const auto result = client::request(body, timeoutMs, socket_);
    const std::string text = result ? result->dump() : Json{{"ok", false}, {"clientError", result.error()}}.dump();
    [[maybe_unused]] auto written = ::write(pipe[1], text.data(), text.size());
    _exit(0);
  }
  ::close(pipe[1]);
  // The parent has closed its write end, so read returns 0 when the child exits. Reading comes
  // before waitpid because a child with more text than the pipe holds would otherwise block for
  // good.
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe[0]);
  ::waitpid(child, nullptr, 0);
  return foundation::parseObject(text).value_or(Json());
}

foundation::ProcessResult ServiceTest::tool(const char* program, const std::vector<std::string>& args) {
  return foundation::runProcess(program, args, {"PATH=/usr/bin:/bin", "MACSIM_LAUNCHD_SOCKET=" + socket_},
                                foundation::OutputCapture::Separate);
}

foundation::ProcessResult ServiceTest::toolAs(uid_t uid, const char* program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"--reuid=" + std::to_string(uid), "--regid=20", "--clear-groups", program};
  argv.insert(argv.end(), args.begin(), args.end());
  return foundation::runProcess("/usr/bin/setpriv", argv, {"PATH=/usr/bin:/bin", "MACSIM_LAUNCHD_SOCKET=" + socket_},
                                foundation::OutputCapture::Separate);
}

// An answer without a "jobs" list gives the same empty object as an unknown id.
Json ServiceTest::job(const std::string& id) {
  const auto answer = request({{"op", "jobs"}});
  for (const auto& entry : answer.value("jobs", Json::array()))
    if (entry.value("id", "") == id) return entry;
  return Json::object();
}

std::string ServiceTest::serviceLog() const { return readFile(root_ + "/launchd.log"); }

long ServiceTest::serviceCpuTicks() const {
  const auto stat = readFile("/proc/" + std::to_string(service_) + "/stat");
  // The process name stands in parentheses and may itself hold spaces or parentheses, so the
  // fields are counted from the last ')'.
  const auto afterName = stat.rfind(')');
  if (afterName == std::string::npos) return 0;
  const auto fields = foundation::splitWhitespace(std::string_view(stat).substr(afterName + 1));
  // After the name: state is field 3 of the file, utime 14 and stime 15.
  if (fields.size() < 13) return 0;
  // fields[0] is field 3 of the file, so field 14 is at index 11 and field 15 at index 12.
  return std::stol(std::string(fields[11])) + std::stol(std::string(fields[12]));
}

long ServiceTest::serviceMemoryKiB() const {
  for (const auto& line : lines(readFile("/proc/" + std::to_string(service_) + "/status")))
    if (line.starts_with("VmRSS:")) return std::stol(std::string(foundation::splitWhitespace(line).at(1)));
  return 0;
}

// With the error_code overloads a process that has gone counts as 0 instead of throwing.
std::size_t ServiceTest::serviceDescriptors() const {
  std::error_code ignored;
  std::size_t count = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(service_) + "/fd", ignored);
       it != fs::directory_iterator(); it.increment(ignored))
    ++count;
  return count;
}

std::string ServiceTest::makeBundle(const std::string& name, const std::string& plistName, const std::string& body,
                                    const std::string& identifier) {
  const std::string bundle = root_ + "/Applications/" + name + ".app";
  writeFile(bundle + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + key("CFBundleExecutable", name) +
                key("CFBundleIdentifier", identifier.empty() ? "com.example.unsigned" : identifier) + "</dict></plist>\n");
  writeFile(bundle + "/Contents/Library/LaunchDaemons/" + plistName, plist(body));
  writeFile(bundle + "/Contents/MacOS/" + name, readFile(jobProgram()), 0755);
  // Signing follows the last file written and precedes the change of owner, so files the tool adds
  // get the console user as owner too.
  if (!identifier.empty()) sign(bundle, identifier);
  // As the application leaves it in /Applications: the console user's.
  for (const auto& entry : fs::recursive_directory_iterator(root_ + "/Applications/" + name + ".app"))
    ::lchown(entry.path().c_str(), consoleUid, 20);
  ::lchown(bundle.c_str(), consoleUid, 20);
  return bundle;
}

// The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
std::string ServiceTest::writeTccDatabase(const std::string& content) {
  const std::string tcc = root_ + "/Library/Application Support/com.apple.TCC";
  writeFile(tcc + "/TCC.db", content, 0600);
  EXPECT_EQ(::chown((tcc + "/TCC.db").c_str(), tccUid, tccUid), 0);
  EXPECT_EQ(::chown(tcc.c_str(), tccUid, tccUid), 0);
  EXPECT_EQ(::chmod(tcc.c_str(), 0700), 0);
  return tcc + "/TCC.db";
}

// A failed ASSERT leaves only this function; the caller goes on with an unsigned bundle and the
// test is marked failed.
void ServiceTest::sign(const std::string& bundle, const std::string& identifier, const std::string& team) {
  const auto signedBundle =
      foundation::runProcess(MACSIM_CODESIGN, {"--sign", root_ + "/keys/signing.key", "--identifier", identifier, "--team", team, bundle},
                             {"PATH=/usr/bin:/bin"}, foundation::OutputCapture::Combined);
  ASSERT_EQ(signedBundle.status, 0) << signedBundle.output;
}

// The probe runs once per test process and its answer is kept in a static for later tests. It
// verifies the executable inside a signed bundle, not the bundle, with the copied tool and anchors
// that the service would use.
bool ServiceTest::codesignVerifiesFiles() {
  static std::optional<bool> answer;
  if (answer) return *answer;
  const std::string bundle = root_ + "/probe/Probe.app";
  writeFile(bundle + "/Contents/Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + key("CFBundleExecutable", "Probe") +
                key("CFBundleIdentifier", "com.example.probe") + "</dict></plist>\n");
  writeFile(bundle + "/Contents/MacOS/Probe", "#!/bin/sh\n", 0755);
  sign(bundle, "com.example.probe");
  const auto verified = foundation::runProcess(
      root_ + "/usr/bin/codesign",
      {"--verify", "--anchors", root_ + "/private/var/db/macsim/codesign-anchors", bundle + "/Contents/MacOS/Probe"},
      {"PATH=/usr/bin:/bin"}, foundation::OutputCapture::Combined);
  fs::remove_all(root_ + "/probe");
  answer = verified.status == 0;
  return *answer;
}

Json ServiceTest::daemonRequest(const char* op, const std::string& bundle, const std::string& plistName) {
  return request({{"op", op}, {"kind", "daemon"}, {"bundle", bundle}, {"plist", plistName}});
}

}  // namespace macsim::launchd::testing
