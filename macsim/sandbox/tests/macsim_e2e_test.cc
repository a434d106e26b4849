// The whole life of simulated Macs, driven through the macsim command as root, and tried as an
// attacker would: as nobody or alex inside, as root inside, and as a careless caller outside.
#include <arpa/inet.h>
#include <crypt.h>
#include <dirent.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <climits>
#include <regex>
#include <set>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/file_io.h"
#include "foundation/process.h"
#include "foundation/text.h"
#include "foundation/unique_fd.h"
#include "foundation/testing/testing.h"
#include "macsim/sandbox/accounts.h"
#include "macsim/sandbox/userns.h"

namespace {

using foundation::OutputCapture;
using foundation::ProcessResult;
using vesprin_testing::lstatOf;
using vesprin_testing::readFile;
using vesprin_testing::TempDir;
using vesprin_testing::writeFile;

bool present(const std::string& path) { return lstatOf(path).st_mode != 0; }

void makeDirs(const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
}

// The binary of a fake program of these tests, to be laid into an image.
std::string fakeProgram(const char* path) {
  const auto binary = foundation::readFileFollowing(path, 64 << 20);
  EXPECT_TRUE(binary) << path;
  return binary.value_or("");
}

// The user namespace maps of root's sandboxes on this host.
macsim::IdMapping sandboxMapping() {
  return macsim::rootMapping(foundation::readFileFollowing("/etc/subuid", 1 << 20).value_or(""),
                             foundation::readFileFollowing("/etc/subgid", 1 << 20).value_or(""));
}

// The host uid of sandbox user `uid`.
uid_t hostUid(uid_t uid) { return static_cast<uid_t>(macsim::hostIdOf(sandboxMapping().uids, uid).value_or(0)); }

// The words of `text`, each followed by one space: an id map however it is padded.
std::string words(const std::string& text) {
  std::string joined;
  for (auto word : foundation::splitWhitespace(text)) joined += std::string(word) + " ";
  return joined;
}

using RootIdentity = std::pair<dev_t, ino_t>;

// Processes (in this PID namespace's view) whose root directory is one of `roots`: a
// sandbox's, which they see as "/" (so the path of their root tells nothing from here). An
// ended process its new parent has not reaped yet has no root left.
std::vector<std::string> processesRootedIn(const std::set<RootIdentity>& roots) {
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  while (const dirent* entry = proc ? ::readdir(proc) : nullptr) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat(("/proc/" + name + "/root").c_str(), &st) == 0 && roots.count({st.st_dev, st.st_ino}))
      found.push_back(name);
  }
  if (proc) ::closedir(proc);
  return found;
}

// This is the test process's own view of the mounts: what a sandbox mounts in a private namespace
// does not appear here, but a mount that leaked out does.
std::string mountinfo() {
  return foundation::readFileFollowing("/proc/self/mountinfo", 16 << 20).value_or("");
}

bool onPath(const char* program) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/"})
    if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
  return false;
}

// An X server on the host on a free display, only on its socket in /tmp/.X11-unix (no abstract
// socket, no TCP), so clients inside can reach it only through the directory the sandbox sees.
// Its number is held by binding the display's abstract address without listening: other X
// servers pick their number by that address (-displayfd), so none takes this one, and a client
// refused there goes on to the socket in the directory. Without it, a server that listens on
// the path alone would take display 0 over another server's abstract socket.
class HostXServer {
 public:
  ~HostXServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Starts it; false (with no server) when Xvfb is missing or does not come up.
  bool start() {
    if (!onPath("Xvfb")) return false;
    int number = -1;
    for (int n = 20; n < 200 && number < 0; ++n)
      if (holdAbstractAddress(n)) number = n;
    if (number < 0) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 3);
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd : {0, 1, 2}) ::dup2(null, fd);
      const std::string display = ":" + std::to_string(number);
      // -noreset: a server that starts over when its last client leaves drops a client it took
      // in that moment.
      ::execl("/usr/bin/Xvfb", "Xvfb", display.c_str(), "-displayfd", "3", "-nolisten", "tcp", "-nolisten",
              "local", "-noreset", "-screen", "0", "640x480x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[1]);
    std::string ready;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&p, 1, 15000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') ready += c;
    ::close(fds[0]);
    if (ready != std::to_string(number)) return false;
    display_ = ":" + ready;
    socket_ = "/tmp/.X11-unix/X" + ready;
    return present(socket_);
  }
  const std::string& display() const { return display_; }
  const std::string& socket() const { return socket_; }

 private:
  // Binds @/tmp/.X11-unix/XN, unless another server has it or its socket file is there.
  bool holdAbstractAddress(int n) {
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
    if (present(name)) return false;
    foundation::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(name.begin(), name.end(), address.sun_path + 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return false;
    held_ = std::move(fd);
    return true;
  }

  pid_t pid_ = -1;
  foundation::UniqueFd held_;
  std::string display_, socket_;
};

// The terminal of a caller of macsim: a pty the test holds both ends of, the controlling
// terminal of the session macsim runs in, as a root shell's terminal would be.
class CallerTerminal {
 public:
  CallerTerminal() {
    master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_.valid() || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) return;
    name_ = ::ptsname(master_.get());
    // The test's own hold on the caller's side, to read what would reach the calling shell.
    slave_.reset(::open(name_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ::fcntl(master_.get(), F_SETFL, O_NONBLOCK);
  }
  bool valid() const { return slave_.valid(); }
  void resize(unsigned short rows, unsigned short cols) {
    winsize size{rows, cols, 0, 0};
    ::ioctl(master_.get(), TIOCSWINSZ, &size);
  }
  termios modes() const {
    termios t{};
    ::tcgetattr(slave_.get(), &t);
    return t;
  }

  // Runs `argv` in a new session on this terminal; its pid.
  pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      const int tty = ::open(name_.c_str(), O_RDWR);  // becomes the controlling terminal
      for (int fd : {0, 1, 2}) ::dup2(tty, fd);
      auto args = foundation::execPointers(argv);
      auto envp = foundation::execPointers(env);
      ::execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    return pid;
  }

  // What the terminal shows until `pid` ends (or `until` appears, when given); its exit status
  // through `status` once it ended.
  std::string read(pid_t pid, int& status, const std::string& until = "") {
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    status = -1;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_.get(), POLLIN, 0};
      ::poll(&p, 1, 50);
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(master_.get(), buffer, sizeof buffer)) > 0)
        shown.append(buffer, static_cast<std::size_t>(n));
      if (!until.empty() && shown.find(until) != std::string::npos) return shown;
      int raw = 0;
      if (::waitpid(pid, &raw, WNOHANG) == pid) {
        status = foundation::decodeWaitStatus(raw);
        return shown;
      }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return shown;
  }
  void type(const std::string& text) { EXPECT_EQ(::write(master_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  // What is waiting as input for the caller's shell once macsim has gone.
  std::string pendingInput() {
    char buffer[4096];
    const ssize_t n = ::read(slave_.get(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  foundation::UniqueFd master_, slave_;
  std::string name_;
};

// Every test as root, whose sandboxes live in user namespaces where root is an unprivileged id
// of the host.
class MacsimE2E : public vesprin_testing::RootTest {
 protected:
  std::string whyRoot() const override { return "macsim mounts, changes root and switches users"; }

  // The environment of every macsim command (and shell around one) the test runs.
  std::vector<std::string> environment() const { return {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"}; }

  ProcessResult macsim(const std::vector<std::string>& args) const {
    if (args.size() > 1 && args[0] == "start") remember(args[1]);
    auto result = foundation::runProcess(MACSIM_BINARY, args, environment(), OutputCapture::Separate);
    if (args.size() > 1 && args[0] == "create") remember(args[1]);
    return result;
  }

  // A shell script with "$1" the sandbox, "$m" macsim and `more` after "$1".
  ProcessResult shell(const std::string& script, const std::vector<std::string>& more = {}) const {
    std::vector<std::string> args = {"-c", "m=" MACSIM_BINARY "; " + script, "sh", sandbox_};
    args.insert(args.end(), more.begin(), more.end());
    return foundation::runProcess("/bin/sh", args, environment(), OutputCapture::Separate);
  }

  void SetUp() override {
    RootTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_FALSE(base_.path().empty());
    sandbox_ = base_ / "mac";
    // An image with a stand-in tool under /usr and a file outside it.
    image_ = base_ / "image";
    writeFile(image_ + "/usr/bin/macsim-e2e-probe", fakeProgram(MACSIM_TERMINAL_PROBE), 0755);
    writeFile(image_ + "/private/var/db/macsim/codesign-anchors/test.pub", "key\n", 0644);
    // A small bundle with an executable, a plain file and a link.
    app_ = base_ / "Sample.app";
    writeFile(app_ + "/Contents/MacOS/Sample", "sample executable\n", 0755);
    writeFile(app_ + "/Contents/Info.plist", "<plist/>\n", 0644);
    ASSERT_EQ(::symlink("MacOS/Sample", (app_ + "/Contents/Current").c_str()), 0);
  }

  void TearDown() override {
    if (base_.path().empty() || sandbox_.empty()) return;
    for (const std::string& dir : sandboxes_)
      if (present(dir + "/.macsim")) macsim({"destroy", dir});
    if (present(sandbox_ + "/.macsim")) macsim({"destroy", sandbox_});
    // Nothing of the sandbox may stay on the host: one more destroy would find nothing to stop.
    EXPECT_TRUE(processesRootedIn(roots_).empty());
  }

  // An image whose root service is the fake one; `marker` (if any) makes it misbehave; with
  // `hosted`, the fake hosted service too.
  std::string launchdImage(const std::string& marker, bool hosted = false) {
    const std::string image = base_ / ("launchd-image" + marker + (hosted ? "-hosted" : ""));
    writeFile(image + "/usr/libexec/macsim/launchd", fakeProgram(MACSIM_FAKE_LAUNCHD), 0755);
    if (hosted)
      writeFile(image + "/usr/libexec/macsim/hosted-service", fakeProgram(MACSIM_FAKE_HOSTED_SERVICE), 0755);
    makeDirs(image + "/private/var/db/macsim");
    if (!marker.empty()) writeFile(image + "/private/var/db/macsim/" + marker, "", 0644);
    return image;
  }

  // Puts the options before the separator and the program after it: run({"--user", "alex"},
  // {"id"}) becomes run DIR --user alex -- id. The separator is added even without options, since
  // the parser demands one.
  ProcessResult run(const std::vector<std::string>& before, const std::vector<std::string>& argv) {
    std::vector<std::string> args = {"run", sandbox_};
    args.insert(args.end(), before.begin(), before.end());
    args.push_back("--");
    args.insert(args.end(), argv.begin(), argv.end());
    return macsim(args);
  }

  // A copy of macsim that nobody can run, wherever the build tree lies (a checkout below a
  // directory of mode 0700, say); base_ is opened up for nobody.
  std::string macsimForNobody() {
    const std::string copy = base_ / "bin/macsim";
    writeFile(copy, fakeProgram(MACSIM_BINARY), 0755);
    EXPECT_EQ(::chmod(base_.path().c_str(), 0755), 0);
    EXPECT_EQ(::chmod((base_ / "bin").c_str(), 0755), 0);
    return copy;
  }

  // Runs `script` with sh as nobody, "$1" the sandbox, "$m" nobody's macsim and `more` after
  // "$1", in a mount namespace of its own where /etc/subuid and /etc/subgid read `subids`; the
  // host's files stay as they are.
  ProcessResult asNobody(const std::string& subids, const std::string& script,
                         const std::vector<std::string>& more = {}) {
    const std::string macsimCopy = macsimForNobody();
    const std::string file = base_ / "subids";
    writeFile(file, subids, 0644);
    std::vector<std::string> args = {
        "-m", "--propagation", "private", "/bin/sh", "-c",
        "mount --bind \"$1\" /etc/subuid && mount --bind \"$1\" /etc/subgid && shift && "
        "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c \"$0\" \"$@\"",
        "m=" + macsimCopy + "; " + script, file, "sh", sandbox_};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<std::string> env = environment();
    env.push_back("HOME=" + base_ / "nobody");
    return foundation::runProcess("/usr/bin/unshare", args, env, OutputCapture::Separate);
  }

  void expectNothingLeft() {
    EXPECT_EQ(mountinfo().find(base_.path()), std::string::npos) << mountinfo();
    EXPECT_TRUE(processesRootedIn(roots_).empty());
  }

  TempDir base_{"macsim-e2e"};
  std::string sandbox_, image_, app_;
  std::vector<std::string> sandboxes_;  // more to destroy at the end

  // The root directories of the sandboxes this test made, for finding their processes.
  void remember(const std::string& sandbox) const {
    struct stat st {};
    if (::lstat((sandbox + "/root").c_str(), &st) == 0) roots_.insert({st.st_dev, st.st_ino});
  }
  mutable std::set<RootIdentity> roots_;
};

// The lives of sandboxes: started, entered, stopped.
class MacsimLives : public MacsimE2E {};

TEST_F(MacsimLives, RepeatedLivesLeaveNothingBehind) {
  const bool hostHadDitto = present("/usr/bin/ditto");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto created = macsim({"create", sandbox_, "--image", image_, "--app", app_});
    ASSERT_EQ(created.status, 0) << created.error;
    auto started = macsim({"start", sandbox_});
    ASSERT_EQ(started.status, 0) << started.error;
    EXPECT_EQ(started.output + started.error, "");

    auto id = run({}, {"id"});
    EXPECT_EQ(id.status, 0) << id.error;
    EXPECT_EQ(id.output, "uid=0(root) gid=0(wheel) groups=0(wheel),1(daemon),20(staff),80(admin)\n");
    id = run({"--user", "alex"}, {"id"});
    EXPECT_EQ(id.output, "uid=501(alex) gid=20(staff) groups=20(staff),80(admin)\n") << id.error;

    // The stand-in tool answers at its macOS-side path; writes to /usr stay in the sandbox.
    EXPECT_EQ(run({}, {"macsim-e2e-probe"}).output, "probe-ok\n");
    EXPECT_EQ(run({}, {"/bin/sh", "-c", "touch /usr/bin/macsim-e2e-written"}).status, 0);
    EXPECT_TRUE(present(sandbox_ + "/usr-upper/bin/macsim-e2e-written"));

    auto stopped = macsim({"stop", sandbox_});
    EXPECT_EQ(stopped.status, 0) << stopped.error;
    expectNothingLeft();
    auto late = run({}, {"id"});
    EXPECT_EQ(late.status, 1);
    EXPECT_NE(late.error.find("is not running"), std::string::npos) << late.error;

    auto destroyed = macsim({"destroy", sandbox_});
    EXPECT_EQ(destroyed.status, 0) << destroyed.error;
    EXPECT_FALSE(present(sandbox_));
    expectNothingLeft();
    EXPECT_FALSE(present("/usr/bin/macsim-e2e-probe"));
    EXPECT_FALSE(present("/usr/bin/macsim-e2e-written"));
    EXPECT_EQ(present("/usr/bin/ditto"), hostHadDitto);
  }
}

TEST_F(MacsimLives, InsideLooksLikeTheSimulatedMac) {
  ASSERT_EQ(macsim({"create", sandbox_, "--image", image_, "--app", app_}).status, 0);
  ASSERT_EQ(macsim({"start", sandbox_}).status, 0);

  EXPECT_EQ(run({}, {"cut", "-d:", "-f1,3,4,5,6,7", "/etc/passwd"}).output,
            "root:0:0:System Administrator:/var/root:/bin/bash\n"
            "daemon:1:1:System Services:/var/root:/usr/sbin/nologin\n"
            "_securityagent:92:92:SecurityAgent:/var/empty:/usr/bin/false\n"
            "_tcc:200:200:TCC Daemon:/var/empty:/usr/sbin/nologin\n"
            "_vesprinweb:240:240:Vesprin Hosted Service:/var/empty:/usr/bin/false\n"
            "alex:501:20:Alex Example:/Users/alex:/bin/bash\n"
            "nobody:65534:65534:Unprivileged User:/var/empty:/usr/sbin/nologin\n");
  EXPECT_EQ(run({}, {"cut", "-d:", "-f1,3,4", "/etc/group"}).output,
            "wheel:0:root\ndaemon:1:root\nstaff:20:root\nadmin:80:root,alex\n_securityagent:92:\n_tcc:200:\n"
            "_vesprinweb:240:\nnogroup:65534:\n");

  auto app = run({"--user", "alex"},
                 {"stat", "-c", "%n %U:%G %a %F", "/Applications/Sample.app",
                  "/Applications/Sample.app/Contents/MacOS/Sample",
                  "/Applications/Sample.app/Contents/Info.plist",
                  "/Applications/Sample.app/Contents/Current"});
  EXPECT_EQ(app.output,
            "/Applications/Sample.app alex:staff 755 directory\n"
            "/Applications/Sample.app/Contents/MacOS/Sample alex:staff 755 regular file\n"
            "/Applications/Sample.app/Contents/Info.plist alex:staff 644 regular file\n"
            "/Applications/Sample.app/Contents/Current alex:staff 777 symbolic link\n")
      << app.error;

  // The host's /usr/local does not show through; /usr/bin does.
  EXPECT_EQ(run({}, {"ls", "-A", "/usr/local", "/usr/local/bin"}).output,
            "/usr/local:\nbin\n\n/usr/local/bin:\n");
  EXPECT_EQ(run({}, {"test", "-x", "/usr/bin/node"}).status, 0);
  // /bin is the Mac's: its shells and tools are there, Debian's other /bin programs are not.
  EXPECT_EQ(run({}, {"/bin/sh", "-c", "test -d /bin && ! test -L /bin && test -x /bin/bash && test -x /bin/sleep"}).status, 0);
  for (const char* absent : {"/bin/grep", "/bin/true", "/bin/node", "/bin/chown"})
    EXPECT_NE(run({}, {"test", "-e", absent}).status, 0) << absent;

  const std::string probe = "/Library/Application Support/com.apple.TCC/TCC.db";
  auto denied = run({"--user", "alex"}, {"cat", probe});
  EXPECT_NE(denied.status, 0);
  EXPECT_NE(denied.error.find("Permission denied"), std::string::npos) << denied.error;
  EXPECT_EQ(run({}, {"stat", "-c", "%U %a", probe}).output, "_tcc 600\n");
  EXPECT_EQ(run({}, {"cat", probe}).status, 0);

  auto layout = run({}, {"stat", "-c", "%n %U:%G %a",
                         "/Library/Application Support", "/Library/Logs", "/Library/LaunchDaemons",
                         "/Applications", "/private/var/run", "/usr/local/bin", "/Users/alex",
                         "/private/var/db/macsim", "/private/var/db/macsim-hosted",
                         "/private/var/db/macsim/codesign-anchors/test.pub",
                         "/System/Library/CoreServices/SystemVersion.plist"});
  EXPECT_EQ(layout.output,
            "/Library/Application Support root:wheel 755\n"
            "/Library/Logs root:wheel 755\n"
            "/Library/LaunchDaemons root:wheel 755\n"
            "/Applications root:admin 775\n"
            "/private/var/run root:wheel 755\n"
            "/usr/local/bin root:wheel 755\n"
            "/Users/alex alex:staff 755\n"
            "/private/var/db/macsim root:wheel 711\n"
            "/private/var/db/macsim-hosted _vesprinweb:_vesprinweb 700\n"
            "/private/var/db/macsim/codesign-anchors/test.pub root:wheel 644\n"
            "/System/Library/CoreServices/SystemVersion.plist root:wheel 644\n")
      << layout.error;
  // Every user's codesign reads the trust store; nobody but root lists the service's state.
  EXPECT_EQ(run({"--user", "alex"}, {"cat", "/private/var/db/macsim/codesign-anchors/test.pub"}).output, "key\n");
  EXPECT_NE(run({"--user", "alex"}, {"ls", "/private/var/db/macsim"}).status, 0);
  EXPECT_NE(run({}, {"cat", "/System/Library/CoreServices/SystemVersion.plist"})
                .output.find("<key>ProductVersion</key>\n\t<string>15.0</string>"),
            std::string::npos);
  EXPECT_EQ(run({}, {"readlink", "/etc", "/var", "/tmp", "/run"}).output,
            "private/etc\nprivate/var\nprivate/tmp\nprivate/var/run\n");

  auto env = run({"--user", "alex", "--env", "EXTRA=a b", "--env", "HOME=/Users/alex"},
                 {"/bin/sh", "-c",
                  "echo \"$HOME|$USER|$LOGNAME|$SHELL|$PATH|$EXTRA|$(pwd)\"; "
                  "stat -c '%n %U %a' \"$XDG_RUNTIME_DIR\"; env | wc -l; "
                  "echo \"$TMPDIR\"; stat -L -c '%U %a' \"$TMPDIR\" \"$TMPDIR/..\" \"$TMPDIR/../..\""});
  // The fourth line: the user's temporary folder, named as macOS names them.
  std::string tmpdir;
  for (std::size_t start = 0, line = 0; start < env.output.size() && line <= 3; ++line) {
    const std::size_t end = env.output.find('\n', start);
    if (line == 3) tmpdir = env.output.substr(start, end - start);
    start = end == std::string::npos ? env.output.size() : end + 1;
  }
  EXPECT_TRUE(std::regex_match(tmpdir, std::regex("/var/folders/[0-9_a-z]{2}/[0-9_a-z]{30}/T/"))) << tmpdir;
  EXPECT_EQ(env.output,
            "/Users/alex|alex|alex|/bin/bash|/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin|a b|"
            "/Users/alex\n"
            "/private/var/run/user/501 alex 700\n"
            "9\n" +
                tmpdir + "\nalex 700\nalex 755\nroot 755\n")
      << env.error;
  // The same folder at the next run; root has one of its own.
  EXPECT_EQ(run({"--user", "alex"}, {"/bin/sh", "-c", "echo \"$TMPDIR\""}).output, tmpdir + "\n");
  const std::string rootFolder = run({}, {"/bin/sh", "-c", "echo \"$TMPDIR\""}).output;
  EXPECT_NE(rootFolder, tmpdir + "\n");
  EXPECT_EQ(run({}, {"/bin/sh", "-c", "stat -c '%U %a' \"$TMPDIR\""}).output, "root 700\n");
  EXPECT_EQ(run({"--cwd", "/Library/Logs"}, {"pwd"}).output, "/Library/Logs\n");

  // Seen from the host, the sandbox's users are the mapped ids, root among them.
  const macsim::IdMapping mapping = sandboxMapping();
  EXPECT_NE(mapping.uids.at(0).outside, 0u);
  EXPECT_EQ(words(run({}, {"cat", "/proc/self/uid_map", "/proc/self/gid_map"}).output),
            words(macsim::mapText(mapping.uids) + macsim::mapText(mapping.gids)));
  const uid_t base = hostUid(0);
  struct {
    std::string path;
    uid_t uid;
    gid_t gid;
  } owners[] = {
      {"/Users/alex", base + 501, base + 20},
      {"/Applications/Sample.app/Contents/Info.plist", base + 501, base + 20},
      {probe, base + 200, base + 200},
      {"/Applications", base, base + 80},
      {"/private/etc/passwd", base, base},
  };
  for (const auto& owner : owners) {
    const struct stat st = lstatOf(sandbox_ + "/root" + owner.path);
    EXPECT_EQ(st.st_uid, owner.uid) << owner.path;
    EXPECT_EQ(st.st_gid, owner.gid) << owner.path;
  }
  // The sandbox's directory is its root's alone; its marker is the caller's.
  const struct stat top = lstatOf(sandbox_);
  EXPECT_EQ(top.st_mode & 07777, 0700u);
  EXPECT_EQ(top.st_uid, base);
  EXPECT_EQ(lstatOf(sandbox_ + "/.macsim").st_uid, 0u);

  // Its own PID namespace: only the first process and this run's shell are there.
  EXPECT_EQ(run({}, {"/bin/sh", "-c", "set -- /proc/[0-9]*; echo $# $1"}).output, "2 /proc/1\n");
}

TEST_F(MacsimLives, ExitStatusesPassThrough) {
  ASSERT_EQ(macsim({"create", sandbox_, "--image", image_}).status, 0);
  ASSERT_EQ(macsim({"start", sandbox_}).status, 0);
  static const struct {
    std::vector<std::string> argv;
    int status;
  } cases[] = {
      {{"/bin/sh", "-c", "exit 0"}, 0},
      {{"/bin/sh", "-c", "exit 7"}, 7},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + 15},
      {{"/bin/sh", "-c", "kill -KILL $$"}, 128 + 9},
      {{"no-such-program"}, 127},
      {{"/etc/passwd"}, 126},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run({}, c.argv).status, c.status) << c.argv.back();
  }
  auto user = run({"--user", "nosuchuser"}, {"id"});
  EXPECT_EQ(user.status, 1);
  EXPECT_NE(user.error.find("no user nosuchuser"), std::string::npos) << user.error;
  // Without a terminal, standard input and output pass through byte for byte.
  auto echoed = shell("printf 'piped\\r\\n\\001\\377 end' | $m run \"$1\" --user nobody -- cat | od -An -c");
  EXPECT_EQ(echoed.output, "   p   i   p   e   d  \\r  \\n 001 377       e   n   d\n") << echoed.error;
}

// The caller's terminal stays the caller's: a user inside runs in a session of its own on a pty
// of the sandbox, so what it pushes into "its" terminal never reaches the calling shell.
TEST_F(MacsimLives, RunUsersCannotReachTheCallersTerminal) {
  ASSERT_EQ(macsim({"create", sandbox_, "--image", image_}).status, 0);
  ASSERT_EQ(macsim({"start", sandbox_}).status, 0);
  CallerTerminal terminal;
  ASSERT_TRUE(terminal.valid());
  terminal.resize(33, 101);
  const termios before = terminal.modes();
  const std::vector<std::string> runAs = {MACSIM_BINARY, "run", sandbox_, "--user", "nobody", "--"};
  auto with = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), runAs.begin(), runAs.end());
    return argv;
  };

  int status = 0;
  const std::string shown =
      terminal.read(terminal.spawn(with({"macsim-e2e-probe", "inject", "id>/tmp/pwned\n"}), environment()),
                    status);
  EXPECT_EQ(status, 3) << shown;
  EXPECT_NE(shown.find("session-leader=yes"), std::string::npos) << shown;
  EXPECT_EQ(terminal.pendingInput(), "");
  EXPECT_FALSE(present(sandbox_ + "/root/private/tmp/pwned"));

  // The pty carries the window size, and its changes, and what is typed.
  const pid_t sized = terminal.spawn(with({"macsim-e2e-probe", "size"}), environment());
  std::string resized = terminal.read(sized, status, "size 33 101");
  EXPECT_NE(resized.find("size 33 101"), std::string::npos) << resized;
  terminal.resize(40, 120);
  resized = terminal.read(sized, status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(resized.find("resized 40 120"), std::string::npos) << resized;

  const pid_t reader = terminal.spawn(with({"/bin/sh", "-c", "read line; echo \"got $line\"; exit 4"}),
                                      environment());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  terminal.type("hello\r");
  const std::string answered = terminal.read(reader, status);
  EXPECT_EQ(status, 4);
  EXPECT_NE(answered.find("got hello"), std::string::npos) << answered;
  // The caller's terminal is as it was (raw only while relaying).
  const termios after = terminal.modes();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

// A careless caller's open descriptors (a directory of the host, a file) stay outside.
TEST_F(MacsimLives, RunPassesOnlyTheStandardDescriptors) {
  ASSERT_EQ(macsim({"create", sandbox_, "--image", image_}).status, 0);
  ASSERT_EQ(macsim({"start", sandbox_}).status, 0);
  auto listed = shell("exec 5</ 7>>\"$2\"; $m run \"$1\" --user nobody -- /bin/sh -c "
                      "'ls /proc/self/fd/5/ >/dev/null 2>&1 && echo 5 open; "
                      "echo x 2>/dev/null >&7 && echo 7 open; ls /proc/self/fd'",
                      {base_ / "host-file"});
  EXPECT_EQ(listed.output, "0\n1\n2\n3\n") << listed.error;
  EXPECT_EQ(readFile(base_ / "host-file"), "");
}

// Everything of the host that the sandbox sees is read-only or the /usr overlay; display
// clients still reach the host's X server through the read-only socket directory.
TEST_F(MacsimLives, WhatTheHostShowsInsideIsReadOnly) {
  HostXServer x;
  const bool display = x.start();
  ASSERT_EQ(macsim({"create", sandbox_, "--image", image_}).status, 0);
  // What nobody could have left in a life without a host display: a link where the display's
  // directory goes.
  const std::string planted = sandbox_ + "/root/private/tmp/.X11-unix";
  makeDirs(base_ / "nobodys");
  ASSERT_EQ(::symlink((base_ / "nobodys").c_str(), planted.c_str()), 0);
  ASSERT_EQ(::lchown(planted.c_str(), hostUid(65534), hostUid(65534)), 0);
  auto started = macsim({"start", sandbox_});
  ASSERT_EQ(started.status, 0) << started.error;

  const std::string mounts = run({}, {"cat", "/proc/self/mountinfo"}).output;
  ASSERT_NE(mounts, "");
  for (std::string_view line : foundation::splitNonEmpty(mounts, '\n')) {
    const auto fields = foundation::splitWhitespace(line);
    const std::size_t dash = line.find(" - ");
    ASSERT_TRUE(fields.size() > 5 && dash != std::string_view::npos) << line;
    const std::string point(fields[4]);
    const std::string type(foundation::splitWhitespace(line.substr(dash + 3))[0]);
    // The root is the sandbox's own tree (bound onto itself), the host's root detached.
    const bool own = (point == "/" && std::string(fields[3]).ends_with("/mac/root")) ||
                     (point == "/usr" && type == "overlay") || (point == "/proc" && type == "proc") ||
                     (point == "/dev/pts" && type == "devpts" && line.find("ptmxmode=666") != line.npos) ||
                     (point == "/dev/shm" && type == "tmpfs");
    const bool readOnly = std::string(fields[5]).starts_with("ro");
    EXPECT_TRUE(own || readOnly) << line;
  }

  struct Attempt {
    const char* user;
    std::string command;
  };
  std::vector<Attempt> attempts = {
      {"root", "touch /dev/macsim-e2e-planted"},
  };
  attempts.push_back({"root", "cat /proc/sys/kernel/domainname > /proc/sys/kernel/domainname"});
  if (display) {
    const std::string socket = "/tmp/.X11-unix/" + x.socket().substr(x.socket().rfind('/') + 1);
    attempts.push_back({"root", "rm -f " + socket});
    attempts.push_back({"root", "rm -rf /tmp/.X11-unix/*; test -e " + socket});
    attempts.push_back({"nobody", "touch /tmp/.X11-unix/planted"});
    attempts.push_back({"alex", "ln -s / /tmp/.X11-unix/planted"});
  }
  for (const Attempt& attempt : attempts) {
    auto result = run({"--user", attempt.user}, {"/bin/sh", "-c", attempt.command});
    // The last of the X attempts succeeds only while the socket survived the removal.
    const bool mustWork = attempt.command.starts_with("rm -rf /tmp/.X11-unix/*");
    EXPECT_EQ(result.status == 0, mustWork) << attempt.user << ": " << attempt.command << "\n" << result.error;
  }
  EXPECT_FALSE(present("/dev/macsim-e2e-planted"));
  ::unlink("/dev/macsim-e2e-planted");
  EXPECT_EQ(foundation::runProcess("/bin/ls", {"-A", base_ / "nobodys"}, {}, OutputCapture::Combined).output, "");
  if (display) {
    EXPECT_TRUE(S_ISDIR(lstatOf(planted).st_mode));
    EXPECT_TRUE(present(x.socket()));
    EXPECT_FALSE(present("/tmp/.X11-unix/planted"));
    ::unlink("/tmp/.X11-unix/planted");
    // The planted link was replaced by the mount point; clients connect through it.
    auto client = run({"--user", "alex", "--env", "DISPLAY=" + x.display()}, {"xdpyinfo"});
    EXPECT_EQ(client.status, 0) << client.error;
    EXPECT_NE(client.output.find("name of display:    " + x.display()), std::string::npos);
  }
}

// Root inside is an unprivileged id outside, in a root of its own: the classic second chroot
// with ".." walked upwards (root inside keeps CAP_SYS_CHROOT) ends at the sandbox's root, never
// at the host's.
TEST_F(MacsimLives, RootInsideCannotWalkOutOfItsRoot) {
  ASSERT_EQ(macsim({"create", sandbox_, "--image", image_}).status, 0);
  ASSERT_EQ(macsim({"start", sandbox_}).status, 0);
  const std::string marker = base_ / "host-marker";
  writeFile(marker, "the host's\n");
  for (const std::string& host : {marker, sandbox_ + "/.macsim"}) {
    auto escaped = run({}, {"macsim-e2e-probe", "escape", host});
    EXPECT_EQ(escaped.output, "not reached\n") << host << "\n" << escaped.error;
  }
  // Nor through the first process, which holds descriptors of the host.
  EXPECT_NE(run({}, {"ls", "/proc/1/fd"}).status, 0);
  EXPECT_EQ(run({}, {"readlink", "/proc/1/cwd"}).output, "");
  // What root makes belongs, on the host, to the id root inside is.
  ASSERT_EQ(run({}, {"touch", "/private/var/root/made-by-root"}).status, 0);
  const struct stat made = lstatOf(sandbox_ + "/root/private/var/root/made-by-root");
  EXPECT_EQ(made.st_uid, hostUid(0));
  EXPECT_NE(made.st_uid, 0u);
}

// A host account with the uid of one of the sandbox's users is not that user: the sandbox's
// directory is its root's alone, and its users' files belong to other host ids.
TEST_F(MacsimLives, HostUsersAreNoneOfTheSandboxsUsers) {
  ASSERT_EQ(macsim({"create", sandbox_, "--image", image_}).status, 0);
  ASSERT_EQ(macsim({"start", sandbox_}).status, 0);
  auto intruder = foundation::runProcess(
      "/usr/bin/setpriv",
      {"--reuid=501", "--regid=20", "--clear-groups", "/bin/sh", "-c",
       "ls -A \"$0/root/private/var/run/user/501\" && echo entered; "
       "echo x > \"$0/root/Users/alex/planted\" && echo wrote",
       sandbox_},
      environment(), OutputCapture::Separate);
  EXPECT_EQ(intruder.output, "") << intruder.error;
  EXPECT_NE(intruder.error.find("Permission denied"), std::string::npos) << intruder.error;
  EXPECT_FALSE(present(sandbox_ + "/root/Users/alex/planted"));
  EXPECT_NE(lstatOf(sandbox_ + "/root/Users/alex").st_uid, 501u);
}

// Root inside may replace any directory with a link; start then never writes through it onto
// the host.
TEST_F(MacsimLives, StartNeverFollowsALinkRootPlantedInside) {
  HostXServer x;
  const bool display = x.start() || present("/tmp/.X11-unix");
  ASSERT_EQ(macsim({"create", sandbox_, "--image", launchdImage("")}).status, 0);
  const std::string outside = base_ / "outside";
  makeDirs(outside);
  struct Row {
    const char* path;
    bool needsDisplay;
  };
  for (const Row& row : {Row{"/private/var/log", false}, Row{"/private/tmp", true},
                         Row{"/private/var/run/user", false}}) {
    SCOPED_TRACE(row.path);
    if (row.needsDisplay && !display) continue;
    ASSERT_EQ(macsim({"start", sandbox_}).status, 0);
    auto planted = run({}, {"/bin/sh", "-c", "mv \"$0\" \"$0.gone\" && ln -s \"$1\" \"$0\"", row.path, outside});
    ASSERT_EQ(planted.status, 0) << planted.error;
    ASSERT_EQ(macsim({"stop", sandbox_}).status, 0);
    auto started = macsim({"start", sandbox_});
    EXPECT_EQ(started.status, 1) << "started through a link at " << row.path;
    macsim({"stop", sandbox_});
    EXPECT_TRUE(foundation::runProcess("/bin/ls", {"-A", outside}, {}, OutputCapture::Combined).output.empty());
    // Put back from the host what root moved away.
    const std::string inTree = sandbox_ + "/root" + row.path;
    ASSERT_EQ(::unlink(inTree.c_str()), 0);
    ASSERT_EQ(::rename((inTree + ".gone").c_str(), inTree.c_str()), 0);
  }
  expectNothingLeft();
}

// The running sandbox is known by its first process's lock and by its processes, not by a file
// that can be lost.
TEST_F(MacsimLives, ARunningSandboxIsKnownWithoutItsFiles) {
  ASSERT_EQ(macsim({"create", sandbox_, "--image", image_}).status, 0);
  ASSERT_EQ(macsim({"start", sandbox_}).status, 0);
  // A careless caller removes what is on disk: the lock file, and a pid file such as macsim
  // once kept.
  ::unlink((sandbox_ + "/.macsim-pid").c_str());
  ::unlink((sandbox_ + "/.macsim-lock").c_str());
  auto second = macsim({"start", sandbox_});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.error.find("is already running"), std::string::npos) << second.error;
  EXPECT_EQ(processesRootedIn(roots_).size(), 1u);
  EXPECT_EQ(run({}, {"true"}).status, 0);
  auto destroyed = macsim({"destroy", sandbox_});
  EXPECT_EQ(destroyed.status, 0) << destroyed.error;
  EXPECT_FALSE(present(sandbox_));
  expectNothingLeft();

  // Of starts at the same moment, one wins.
  ASSERT_EQ(macsim({"create", sandbox_, "--image", image_}).status, 0);
  auto raced = shell("for i in 1 2 3; do ($m start \"$1\" 2>/dev/null; echo \"status $?\") & done; wait");
  EXPECT_EQ(raced.output.find("status 0"), raced.output.rfind("status 0")) << raced.output;
  EXPECT_NE(raced.output.find("status 0"), std::string::npos) << raced.output;
  EXPECT_EQ(processesRootedIn(roots_).size(), 1u);
}

TEST_F(MacsimLives, StartWaitsForTheRootServiceSocket) {
  ASSERT_EQ(macsim({"create", sandbox_, "--image", launchdImage("")}).status, 0);
  auto started = macsim({"start", sandbox_});
  ASSERT_EQ(started.status, 0) << started.error;
  const struct stat st = lstatOf(sandbox_ + "/root/private/var/run/macsim/launchd.sock");
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_NE(readFile(sandbox_ + "/root/private/var/log/macsim-launchd.log").find("fake launchd uid=0 pid=2\n"),
            std::string::npos);
  EXPECT_EQ(macsim({"start", sandbox_}).status, 1) << "already running";

  // A second life starts fresh although the old socket file is still there.
  const auto stopped = macsim({"stop", sandbox_});
  ASSERT_EQ(stopped.status, 0) << stopped.error;
  expectNothingLeft();
  started = macsim({"start", sandbox_});
  ASSERT_EQ(started.status, 0) << started.error;
  const auto destroyed = macsim({"destroy", sandbox_});
  ASSERT_EQ(destroyed.status, 0) << destroyed.error;
  expectNothingLeft();
}

TEST_F(MacsimLives, StartFailsCleanlyWhenTheRootServiceDoesNotListen) {
  for (const char* marker : {"fake-no-socket", "fake-no-listen", "fake-exit"}) {
    SCOPED_TRACE(marker);
    ASSERT_EQ(macsim({"create", sandbox_, "--image", launchdImage(marker)}).status, 0);
    auto started = macsim({"start", sandbox_, "--timeout", "2"});
    EXPECT_EQ(started.status, 1);
    EXPECT_NE(started.error.find(std::string(marker) == "fake-exit" ? "ended with status 3"
                                                                    : "within 2 seconds"),
              std::string::npos)
        << started.error;
    expectNothingLeft();
    ASSERT_EQ(macsim({"destroy", sandbox_}).status, 0);
  }
}

// A socket of another user of the host listening on `address`:`port`, held by a child process
// as nobody until the returned guard goes.
class Squatter {
 public:
  Squatter(const std::string& address, int port) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(1);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in where{};
      where.sin_family = AF_INET;
      where.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      const char ok = ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && ::listen(fd, 8) == 0 ? 'y' : 'n';
      if (::write(ready[1], &ok, 1) != 1) _exit(1);
      ::pause();
      _exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    listening_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~Squatter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool listening() const { return listening_; }

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
};

// Whether this process can bind `address`:`port` and listen there now.
bool canListenOn(const std::string& address, int port) {
  foundation::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && ::listen(fd.get(), 8) == 0;
}

// Once the root service answers, the hosted service runs as its own user in a session of its
// own, its output in its log, serving the sandbox's address, which the sandbox holds from its
// start to its stop; stop ends it with the rest.
TEST_F(MacsimLives, StartRunsTheHostedServiceAsItsOwnUser) {
  ASSERT_EQ(macsim({"create", sandbox_, "--image", launchdImage("", true)}).status, 0);
  const std::string address(foundation::trimWhitespace(macsim({"address", sandbox_}).output));
  ASSERT_EQ(macsim({"start", sandbox_}).status, 0);
  const std::string log = sandbox_ + "/root/private/var/log/macsim-hosted-service.log";
  ASSERT_TRUE(vesprin_testing::eventually([&] { return readFile(log).find("\nenv SHELL=") != std::string::npos; }))
      << readFile(log);
  EXPECT_EQ(readFile(log),
            "fake hosted uid=240 gid=240 groups=240 session-leader=yes cwd=/private/var/empty fds=0,1,2,3,4 "
            "launchd=answered\n"
            "args --socket-fd,3,--ready-fd,4\n"
            "socket " + address + ":47080 listening\n"
            "env PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"
            "env HOME=/var/empty\n"
            "env USER=_vesprinweb\n"
            "env LOGNAME=_vesprinweb\n"
            "env SHELL=/usr/bin/false\n");
  const struct stat st = lstatOf(log);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, hostUid(0));
  EXPECT_EQ(run({}, {"pgrep", "-u", "_vesprinweb", "-x", "hosted-service"}).status, 0);
  // Nobody else gets the address, not even once the service has ended.
  EXPECT_FALSE(canListenOn(address, 47080));
  ASSERT_EQ(run({}, {"pkill", "-KILL", "-u", "_vesprinweb", "-x", "hosted-service"}).status, 0);
  ASSERT_TRUE(vesprin_testing::eventually([&] { return run({}, {"pgrep", "-u", "_vesprinweb"}).status == 1; }));
  EXPECT_FALSE(canListenOn(address, 47080));
  ASSERT_EQ(macsim({"stop", sandbox_}).status, 0);
  expectNothingLeft();
  EXPECT_TRUE(canListenOn(address, 47080));
}

// A hosted service that ends before it serves (it cannot read its files, say) leaves no sandbox
// up, and start says why in the service's own words.
TEST_F(MacsimLives, StartFailsWhenTheHostedServiceEndsAtOnce) {
  ASSERT_EQ(macsim({"create", sandbox_, "--image", launchdImage("fake-hosted-exit", true)}).status, 0);
  const auto refused = macsim({"start", sandbox_});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.error, "macsim: cannot start: /usr/libexec/macsim/hosted-service ended with status 1 before it "
                           "served: fake hosted: cannot read its state (see " +
                               sandbox_ + "/root/private/var/log/macsim-hosted-service.log)\n");
  expectNothingLeft();
}

// Another user of the host who listens on the sandbox's address while it is stopped would get
// what the Mac sends its account (the service daemon's token): start refuses to come up.
TEST_F(MacsimLives, StartFailsWhenTheHostedServicesAddressIsTaken) {
  ASSERT_EQ(macsim({"create", sandbox_, "--image", launchdImage("", true)}).status, 0);
  const std::string address(foundation::trimWhitespace(macsim({"address", sandbox_}).output));
  {
    Squatter squatter(address, 47080);
    ASSERT_TRUE(squatter.listening());
    const auto refused = macsim({"start", sandbox_});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.error, "macsim: cannot start: cannot listen on " + address +
                                 ":47080 for the hosted service: Address already in use (another program "
                                 "holds that address and port)\n");
    expectNothingLeft();
  }
  ASSERT_EQ(macsim({"start", sandbox_}).status, 0);
  ASSERT_EQ(macsim({"stop", sandbox_}).status, 0);
}

// The console user's display and session bus, as the application's tests use them: an X client
// on the host's Xvfb and a session bus inside, in alex's runtime directory.
TEST_F(MacsimLives, TheConsoleUserHasADisplayAndASessionBus) {
  for (const char* program : {"Xvfb", "xdpyinfo", "dbus-daemon", "dbus-send"})
    if (!onPath(program)) GTEST_SKIP() << program << " is missing (scripts/setup installs it)";
  HostXServer x;
  ASSERT_TRUE(x.start()) << "Xvfb did not come up";
  ASSERT_EQ(macsim({"create", sandbox_, "--image", image_}).status, 0);
  // Start makes the runtime directory, whatever was there before.
  ASSERT_EQ(::rmdir((sandbox_ + "/root/private/var/run/user/501").c_str()), 0);
  ASSERT_EQ(macsim({"start", sandbox_}).status, 0);
  const struct stat runtime = lstatOf(sandbox_ + "/root/private/var/run/user/501");
  EXPECT_TRUE(S_ISDIR(runtime.st_mode));
  EXPECT_EQ(runtime.st_mode & 07777, 0700u);
  EXPECT_EQ(runtime.st_uid, hostUid(501));

  const std::string bus = "unix:path=/private/var/run/user/501/bus";
  auto client = run({"--user", "alex", "--env", "DISPLAY=" + x.display()}, {"xdpyinfo"});
  EXPECT_EQ(client.status, 0) << client.error;
  EXPECT_NE(client.output.find("name of display:    " + x.display()), std::string::npos) << client.output;
  auto daemon = run({"--user", "alex"}, {"dbus-daemon", "--session", "--address=" + bus, "--fork"});
  ASSERT_EQ(daemon.status, 0) << daemon.error;
  auto call = run({"--user", "alex", "--env", "DBUS_SESSION_BUS_ADDRESS=" + bus},
                  {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                   "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"});
  EXPECT_EQ(call.status, 0) << call.error;
  EXPECT_NE(call.output.find("string \""), std::string::npos) << call.output;
  EXPECT_EQ(run({}, {"stat", "-c", "%U %F", "/private/var/run/user/501/bus"}).output, "alex socket\n");
  ASSERT_EQ(macsim({"stop", sandbox_}).status, 0);
  expectNothingLeft();
}

TEST_F(MacsimE2E, RefusalsAndUsageErrors) {
  EXPECT_EQ(macsim({}).status, 2);
  EXPECT_EQ(macsim({"run", sandbox_}).status, 2);
  EXPECT_EQ(macsim({"create", sandbox_, "--os-version", "16.0"}).status, 2);

  // Nothing is made when the image is missing.
  auto noImage = macsim({"create", sandbox_, "--image", base_ / "missing"});
  EXPECT_EQ(noImage.status, 1);
  EXPECT_FALSE(present(sandbox_));

  // Not over a non-empty directory.
  const std::string other = base_ / "other";
  writeFile(other + "/keep", "x");
  EXPECT_EQ(macsim({"create", other, "--image", image_}).status, 1);
  EXPECT_TRUE(present(other + "/keep"));

  // A failed create (a missing app) leaves the empty directory it was given as it was.
  const std::string empty = base_ / "empty";
  makeDirs(empty);
  EXPECT_EQ(macsim({"create", empty, "--image", image_, "--app", base_ / "None.app"}).status, 1);
  EXPECT_TRUE(present(empty));
  EXPECT_FALSE(present(empty + "/root"));

  // Destroy while running stops first.
  ASSERT_EQ(macsim({"create", sandbox_, "--image", image_}).status, 0);
  ASSERT_EQ(macsim({"start", sandbox_}).status, 0);
  EXPECT_EQ(macsim({"destroy", sandbox_}).status, 0);
  EXPECT_FALSE(present(sandbox_));
  expectNothingLeft();
  EXPECT_EQ(macsim({"stop", sandbox_}).status, 1);
}

// Destroy removes only what create marked: its marker is a regular file of the user, with one
// link and create's content; any other ".macsim" leaves the directory alone.
TEST_F(MacsimE2E, DestroyRemovesOnlyWhatCreateMarked) {
  const std::string real = base_ / "real-marker";
  writeFile(real, "macsim sandbox\n");
  const struct {
    const char* name;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"directory", [](const std::string& m) { ::mkdir(m.c_str(), 0755); }},
      {"link", [&](const std::string& m) { ::symlink(real.c_str(), m.c_str()); }},
      {"other content", [](const std::string& m) { writeFile(m, "macsim sandbox, honestly\n"); }},
      {"another owner", [](const std::string& m) {
         writeFile(m, "macsim sandbox\n");
         ::chown(m.c_str(), 65534, 65534);
       }},
      {"a second link", [&](const std::string& m) { ::link(real.c_str(), m.c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = base_ / (std::string("victim-") + c.name);
    writeFile(dir + "/keep", "x");
    makeDirs(dir + "/root");
    c.plant(dir + "/.macsim");
    auto refused = macsim({"destroy", dir});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.error.find("is not a macsim sandbox"), std::string::npos) << refused.error;
    EXPECT_TRUE(present(dir + "/keep"));
  }
  // A create cut short leaves only the marker; destroy still clears it.
  const std::string partial = base_ / "partial";
  makeDirs(partial + "/usr-upper/bin");
  writeFile(partial + "/.macsim", "macsim sandbox\n");
  EXPECT_EQ(macsim({"destroy", partial}).status, 0);
  EXPECT_FALSE(present(partial));
}

TEST_F(MacsimE2E, PasswordFileGivesTheConsoleUserAHashedPassword) {
  const std::string blank = base_ / "blank";
  writeFile(blank, "\nsecond line\n", 0600);
  for (const std::string& file : {blank, base_ / "absent"}) {
    const auto refused = macsim({"create", sandbox_, "--image", image_, "--password-file", file});
    EXPECT_EQ(refused.status, 1) << file;
    EXPECT_FALSE(present(sandbox_)) << file;
  }
  const std::string file = base_ / "password";
  writeFile(file, "s3cret pass\r\nnot this\n", 0600);
  ASSERT_EQ(macsim({"create", sandbox_, "--image", image_, "--password-file", file}).status, 0);
  const std::string shadowPath = sandbox_ + "/root/private/etc/shadow";
  EXPECT_EQ(lstatOf(shadowPath).st_mode & 0777, 0600u);
  const std::string shadow = readFile(shadowPath);
  EXPECT_EQ(shadow.find("s3cret"), std::string::npos);
  EXPECT_NE(shadow.find("root:*:"), std::string::npos);
  const auto start = shadow.find("alex:$6$");
  ASSERT_NE(start, std::string::npos) << shadow;
  const std::string hash = shadow.substr(start + 5, shadow.find(':', start + 5) - start - 5);
  crypt_data data{};
  EXPECT_STREQ(::crypt_r("s3cret pass", hash.c_str(), &data), hash.c_str());
}

// The hosted service's owner gets a password as alex does: the service's state directory
// holds only its scrypt hash, the service's own.
TEST_F(MacsimE2E, OwnerPasswordFileLeavesTheHostedServiceOnlyAHash) {
  const std::string blank = base_ / "blank";
  writeFile(blank, "\n", 0600);
  const auto refused = macsim({"create", sandbox_, "--image", image_, "--owner-password-file", blank});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.error, "macsim: the first line of " + blank + " is empty\n");
  EXPECT_FALSE(present(sandbox_));
  const std::string file = base_ / "owner";
  writeFile(file, "owner’s pass\nnot this\n", 0600);
  ASSERT_EQ(macsim({"create", sandbox_, "--image", image_, "--owner-password-file", file}).status, 0);
  const std::string path = sandbox_ + "/root/private/var/db/macsim-hosted/owner-password-hash";
  const struct stat st = lstatOf(path);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, hostUid(240));
  const std::string hash = readFile(path);
  const std::string prefix = "$scrypt$ln=16,r=8,p=1$";
  ASSERT_TRUE(hash.starts_with(prefix)) << hash;
  EXPECT_EQ(hash.find("pass"), std::string::npos);
  // The same password and salt make the same string.
  const std::string salt64 = hash.substr(prefix.size(), 22);
  std::string salt(16, '\0');
  std::size_t length = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(salt.data()), salt.size(), salt64.data(),
                              salt64.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL_NO_PADDING),
            0);
  EXPECT_EQ(macsim::hashOwnerPassword("owner’s pass", {}, salt).value_or("") + "\n", hash);
  EXPECT_EQ(readFile(sandbox_ + "/root/private/etc/shadow").find("$scrypt$"), std::string::npos);
}

// Each sandbox has a loopback address of its own, its localhost, and the OS version create
// was given.
TEST_F(MacsimE2E, AddressAndVersionAreTheSandboxsOwn) {
  const std::string second = base_ / "second";
  sandboxes_.push_back(second);
  ASSERT_EQ(macsim({"create", sandbox_, "--image", image_, "--os-version", "27.3"}).status, 0);
  ASSERT_EQ(macsim({"create", second, "--image", image_}).status, 0);
  const auto first = macsim({"address", sandbox_});
  const auto other = macsim({"address", second});
  ASSERT_EQ(first.status, 0) << first.error;
  ASSERT_TRUE(first.output.starts_with("127.77.")) << first.output;
  EXPECT_NE(first.output, other.output);
  const std::string address(foundation::trimWhitespace(first.output));
  const std::string claim = "/var/lib/macsim/addresses/" + address;
  EXPECT_EQ(readFile(claim), sandbox_ + "\n");

  ASSERT_EQ(macsim({"start", sandbox_}).status, 0);
  auto hosts = run({"--user", "nobody"}, {"getent", "ahostsv4", "localhost"});
  EXPECT_EQ(hosts.output.substr(0, hosts.output.find(' ')), address) << hosts.output;
  EXPECT_EQ(hosts.output.find("127.0.0.1"), std::string::npos) << hosts.output;
  EXPECT_NE(run({}, {"cat", "/System/Library/CoreServices/SystemVersion.plist"})
                .output.find("<key>ProductVersion</key>\n\t<string>27.3</string>"),
            std::string::npos);
  EXPECT_NE(readFile(second + "/root/System/Library/CoreServices/SystemVersion.plist")
                .find("<key>ProductVersion</key>\n\t<string>15.0</string>"),
            std::string::npos);

  ASSERT_EQ(macsim({"destroy", sandbox_}).status, 0);
  EXPECT_FALSE(present(claim));
  ASSERT_EQ(macsim({"destroy", second}).status, 0);
  EXPECT_FALSE(present("/var/lib/macsim/addresses/" + std::string(foundation::trimWhitespace(other.output))));
}

TEST_F(MacsimLives, SignalsAndStopReachRunningCommands) {
  ASSERT_EQ(macsim({"create", sandbox_, "--image", image_}).status, 0);
  ASSERT_EQ(macsim({"start", sandbox_}).status, 0);
  // A terminated run passes the signal on instead of leaving its program behind.
  auto forwarded = shell("$m run \"$1\" -- sleep 60 & p=$!; sleep 0.5; kill -TERM $p; wait $p; echo $?");
  EXPECT_EQ(forwarded.output, "143\n") << forwarded.error;
  // Stop asks what runs inside to end and gives it time to clean up; the run reports its status.
  auto stopped = shell(
      "$m run \"$1\" -- /bin/sh -c "
      "'trap \"sleep 0.3; echo cleaned >/tmp/cleanup; exit 5\" TERM; sleep 60 & wait' & "
      "p=$!; sleep 0.5; $m stop \"$1\" || echo stop failed; wait $p; echo $?");
  EXPECT_EQ(stopped.output, "5\n") << stopped.error;
  EXPECT_EQ(readFile(sandbox_ + "/root/private/tmp/cleanup"), "cleaned\n");
  expectNothingLeft();
}

TEST_F(MacsimE2E, WithoutRootOrSubordinateIdsItSaysWhatItNeeds) {
  if (!present("/etc/subuid") || !present("/etc/subgid"))
    GTEST_SKIP() << "no /etc/subuid and /etc/subgid to stand in for";
  auto refused = asNobody("", "$m create \"$1\"");
  EXPECT_EQ(refused.status, 1);
  const bool userNamespaces =
      foundation::runProcess("/usr/bin/setpriv",
                             {"--reuid=65534", "--regid=65534", "--clear-groups",
                              "/usr/bin/unshare", "-U", "/bin/true"},
                             environment(), OutputCapture::Separate)
          .status == 0;
  EXPECT_EQ(refused.error,
            userNamespaces ? "macsim: user nobody has no subordinate ids: add "
                             "nobody:100000:65536 to /etc/subuid and /etc/subgid\n"
                           : "macsim: needs root or unprivileged user namespaces "
                             "(kernel.unprivileged_userns_clone)\n");
  EXPECT_FALSE(present(sandbox_));
}

// The real unprivileged path, as nobody with subordinate ids 300000..365535.
TEST_F(MacsimE2E, AnUnprivilegedUserGetsTheSameSimulatedMac) {
  if (!present("/etc/subuid") || !present("/etc/subgid"))
    GTEST_SKIP() << "no /etc/subuid and /etc/subgid to stand in for";
  const std::string home = base_ / "nobody";
  makeDirs(home);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  sandbox_ = home + "/mac";
  const std::string subids = "nobody:300000:65536\n";
  const std::string script =
      "$m create \"$1\" --image \"$2\" --app \"$3\" || echo create failed\n"
      "$m start \"$1\" || echo start failed\n"
      "$m run \"$1\" -- id\n"
      "$m run \"$1\" --user alex -- id\n"
      "$m run \"$1\" --user alex -- stat -c %U:%G /Applications/Sample.app\n"
      "$m run \"$1\" --user alex -- cat \"/Library/Application Support/com.apple.TCC/TCC.db\" "
      "2>/dev/null || echo denied\n"
      "$m run \"$1\" -- /bin/sh -c 'exit 7'; echo status $?\n"
      "stat -c %u:%g \"$1/root/Users/alex\"\n"
      "$m address \"$1\" | cut -d. -f1,2\n"
      "$m stop \"$1\" && $m destroy \"$1\" && echo gone\n";
  ASSERT_EQ(::chmod(image_.c_str(), 0755), 0);
  auto lives = asNobody(subids, script, {image_, app_});
  if (present(sandbox_)) asNobody(subids, "$m destroy \"$1\"");
  EXPECT_EQ(lives.output,
            "uid=0(root) gid=0(wheel) groups=0(wheel),1(daemon),20(staff),80(admin)\n"
            "uid=501(alex) gid=20(staff) groups=20(staff),80(admin)\n"
            "alex:staff\n"
            "denied\n"
            "status 7\n"
            "300500:300019\n"
            "127.77\n"
            "gone\n")
      << lives.error;
  EXPECT_FALSE(present(sandbox_));
  expectNothingLeft();
}

TEST_F(MacsimLives, DestroyRemovesNothingWhileSomethingIsMountedBelow) {
  ASSERT_EQ(macsim({"create", sandbox_, "--image", image_}).status, 0);
  // Mounted in a namespace of its own, where destroy then runs and must see it.
  auto refused = foundation::runProcess(
      "/usr/bin/unshare",
      {"-m", "--propagation", "private", "/bin/sh", "-c",
       "mount -t tmpfs tmpfs \"$0/root/Library/Logs\" && " MACSIM_BINARY " destroy \"$0\"",
       sandbox_},
      environment(), OutputCapture::Separate);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.error.find("still mounted at " + sandbox_ + "/root/Library/Logs"),
            std::string::npos)
      << refused.error;
  EXPECT_TRUE(present(sandbox_ + "/root/private/etc/passwd"));
  EXPECT_TRUE(present(sandbox_ + "/.macsim"));
}

}  // namespace
