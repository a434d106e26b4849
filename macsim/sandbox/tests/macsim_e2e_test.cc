// The whole life of simulated Macs, driven through the macsim command as root.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <crypt.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "foundation/file_io.h"
#include "foundation/process.h"
#include "macsim/sandbox/tree.h"

namespace {

using foundation::OutputCapture;
using foundation::ProcessResult;

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream(path) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void makeDirs(const std::string& path) {
  std::string partial;
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      partial = path.substr(0, i);
      ::mkdir(partial.c_str(), 0755);
    }
  }
}

// Processes (in this PID namespace's view) whose root directory lies in `dir`.
std::vector<std::string> processesRootedIn(const std::string& dir) {
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  while (const dirent* entry = proc ? ::readdir(proc) : nullptr) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    char root[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/" + name + "/root").c_str(), root, sizeof root - 1);
    if (n <= 0) continue;
    root[n] = '\0';
    if (std::string(root).starts_with(dir)) found.push_back(name);
  }
  if (proc) ::closedir(proc);
  return found;
}

std::string mountinfo() {
  return foundation::readFileFollowing("/proc/self/mountinfo", 16 << 20).value_or("");
}

// Every test as plain root; the tests of MacsimLives also with root taking the user-namespace
// path, where ids 1..65535 inside are host ids 200001..265535.
class MacsimE2E : public ::testing::Test {
 protected:
  // The environment of every macsim command (and shell around one) the test runs.
  std::vector<std::string> environment() const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    if (userNamespace_) env.push_back("MACSIM_TEST_USER_NAMESPACE=1");
    return env;
  }

  ProcessResult macsim(const std::vector<std::string>& args) const {
    return foundation::runProcess(MACSIM_BINARY, args, environment(), OutputCapture::Separate);
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    char pattern[] = "/tmp/macsim-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    sandbox_ = base_ + "/mac";
    // An image with a stand-in tool under /usr and a file outside it.
    image_ = base_ + "/image";
    makeDirs(image_ + "/usr/bin");
    writeFile(image_ + "/usr/bin/macsim-e2e-probe", "#!/bin/sh\necho probe-ok\n", 0755);
    makeDirs(image_ + "/private/var/db/macsim/codesign-anchors");
    writeFile(image_ + "/private/var/db/macsim/codesign-anchors/test.pub", "key\n", 0644);
    // A small bundle with an executable, a plain file and a link.
    app_ = base_ + "/Sample.app";
    makeDirs(app_ + "/Contents/MacOS");
    writeFile(app_ + "/Contents/MacOS/Sample", "#!/bin/sh\n", 0755);
    writeFile(app_ + "/Contents/Info.plist", "<plist/>\n", 0644);
    ASSERT_EQ(::symlink("MacOS/Sample", (app_ + "/Contents/Current").c_str()), 0);
  }

  void TearDown() override {
    if (base_.empty()) return;
    if (present(sandbox_)) macsim({"destroy", sandbox_});
    macsim::removeTree(base_);
  }

  // An image whose root service is the fake one; `marker` (if any) makes it misbehave.
  std::string launchdImage(const std::string& marker) {
    const std::string image = base_ + "/launchd-image" + marker;
    makeDirs(image + "/usr/libexec/macsim");
    makeDirs(image + "/private/var/db/macsim");
    const auto binary = foundation::readFileFollowing(MACSIM_FAKE_LAUNCHD, 64 << 20);
    EXPECT_TRUE(binary);
    writeFile(image + "/usr/libexec/macsim/launchd", binary.value_or(""), 0755);
    if (!marker.empty()) writeFile(image + "/private/var/db/macsim/" + marker, "", 0644);
    return image;
  }

  ProcessResult run(const std::vector<std::string>& before, const std::vector<std::string>& argv) {
    std::vector<std::string> args = {"run", sandbox_};
    args.insert(args.end(), before.begin(), before.end());
    args.push_back("--");
    args.insert(args.end(), argv.begin(), argv.end());
    return macsim(args);
  }

  // Runs `script` with sh as nobody, "$1" the sandbox and `more` after it, in a mount namespace
  // of its own where /etc/subuid and /etc/subgid read `subids`; the host's files stay as they are.
  ProcessResult asNobody(const std::string& subids, const std::string& script,
                         const std::vector<std::string>& more = {}) {
    const std::string file = base_ + "/subids";
    writeFile(file, subids, 0644);
    std::vector<std::string> args = {
        "-m", "--propagation", "private", "/bin/sh", "-c",
        "mount --bind \"$1\" /etc/subuid && mount --bind \"$1\" /etc/subgid && shift && "
        "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c \"$0\" \"$@\"",
        script, file, "sh", sandbox_};
    args.insert(args.end(), more.begin(), more.end());
    return foundation::runProcess("/usr/bin/unshare", args, environment(),
                                  OutputCapture::Separate);
  }

  void expectNothingLeft() {
    EXPECT_EQ(mountinfo().find(base_), std::string::npos) << mountinfo();
    EXPECT_TRUE(processesRootedIn(sandbox_).empty());
  }

  bool userNamespace_ = false;
  std::string base_, sandbox_, image_, app_;
};

class MacsimLives : public MacsimE2E, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    userNamespace_ = GetParam();
    MacsimE2E::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, MacsimLives, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "UserNamespace" : "Root"; });

TEST_P(MacsimLives, RepeatedLivesLeaveNothingBehind) {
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

TEST_P(MacsimLives, InsideLooksLikeTheSimulatedMac) {
  ASSERT_EQ(macsim({"create", sandbox_, "--image", image_, "--app", app_}).status, 0);
  ASSERT_EQ(macsim({"start", sandbox_}).status, 0);

  EXPECT_EQ(run({}, {"cut", "-d:", "-f1,3,4,5,6,7", "/etc/passwd"}).output,
            "root:0:0:System Administrator:/var/root:/bin/bash\n"
            "daemon:1:1:System Services:/var/root:/usr/sbin/nologin\n"
            "_tcc:200:200:TCC Daemon:/var/empty:/usr/sbin/nologin\n"
            "alex:501:20:Alex Example:/Users/alex:/bin/bash\n"
            "nobody:65534:65534:Unprivileged User:/var/empty:/usr/sbin/nologin\n");
  EXPECT_EQ(run({}, {"cut", "-d:", "-f1,3,4", "/etc/group"}).output,
            "wheel:0:root\ndaemon:1:root\nstaff:20:root\nadmin:80:root,alex\n_tcc:200:\n"
            "nogroup:65534:\n");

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

  const std::string probe = "/Library/Application Support/com.apple.TCC/TCC.db";
  auto denied = run({"--user", "alex"}, {"cat", probe});
  EXPECT_NE(denied.status, 0);
  EXPECT_NE(denied.error.find("Permission denied"), std::string::npos) << denied.error;
  EXPECT_EQ(run({}, {"stat", "-c", "%U %a", probe}).output, "_tcc 600\n");
  EXPECT_EQ(run({}, {"cat", probe}).status, 0);

  auto layout = run({}, {"stat", "-c", "%n %U:%G %a",
                         "/Library/Application Support", "/Library/Logs", "/Library/LaunchDaemons",
                         "/Applications", "/private/var/run", "/usr/local/bin", "/Users/alex",
                         "/private/var/db/macsim", "/private/var/db/macsim/codesign-anchors/test.pub"});
  EXPECT_EQ(layout.output,
            "/Library/Application Support root:wheel 755\n"
            "/Library/Logs root:wheel 755\n"
            "/Library/LaunchDaemons root:wheel 755\n"
            "/Applications root:admin 775\n"
            "/private/var/run root:wheel 755\n"
            "/usr/local/bin root:wheel 755\n"
            "/Users/alex alex:staff 755\n"
            "/private/var/db/macsim root:wheel 700\n"
            "/private/var/db/macsim/codesign-anchors/test.pub root:wheel 644\n")
      << layout.error;
  EXPECT_EQ(run({}, {"readlink", "/etc", "/var", "/tmp", "/run"}).output,
            "private/etc\nprivate/var\nprivate/tmp\nprivate/var/run\n");

  auto env = run({"--user", "alex", "--env", "EXTRA=a b", "--env", "HOME=/Users/alex"},
                 {"/bin/sh", "-c",
                  "echo \"$HOME|$USER|$LOGNAME|$SHELL|$PATH|$EXTRA|$(pwd)\"; "
                  "stat -c '%n %U %a' \"$XDG_RUNTIME_DIR\"; env | wc -l"});
  EXPECT_EQ(env.output,
            "/Users/alex|alex|alex|/bin/bash|/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin|a b|"
            "/Users/alex\n"
            "/private/var/run/user/501 alex 700\n"
            "8\n")
      << env.error;
  EXPECT_EQ(run({"--cwd", "/Library/Logs"}, {"pwd"}).output, "/Library/Logs\n");

  if (userNamespace_) {
    // Seen from the host, the sandbox's users are the mapped ids; inside root is the caller.
    EXPECT_EQ(run({}, {"cat", "/proc/self/uid_map", "/proc/self/gid_map"}).output,
              "         0          0          1\n         1     200001      65535\n"
              "         0          0          1\n         1     200001      65535\n");
    struct {
      std::string path;
      uid_t uid;
      gid_t gid;
    } owners[] = {
        {"/Users/alex", 200501, 200020},
        {"/Applications/Sample.app/Contents/Info.plist", 200501, 200020},
        {probe, 200200, 200200},
        {"/Applications", 0, 200080},
        {"/private/etc/passwd", 0, 0},
    };
    for (const auto& owner : owners) {
      struct stat st {};
      ASSERT_EQ(::lstat((sandbox_ + "/root" + owner.path).c_str(), &st), 0) << owner.path;
      EXPECT_EQ(st.st_uid, owner.uid) << owner.path;
      EXPECT_EQ(st.st_gid, owner.gid) << owner.path;
    }
  }

  // Its own PID namespace: only the first process and this run's shell are there.
  EXPECT_EQ(run({}, {"/bin/sh", "-c", "set -- /proc/[0-9]*; echo $# $1"}).output, "2 /proc/1\n");
}

TEST_P(MacsimLives, ExitStatusesPassThrough) {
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
  // Standard input passes through.
  auto echoed = foundation::runProcess(
      "/bin/sh", {"-c", "echo piped | " MACSIM_BINARY " run \"$0\" -- cat", sandbox_},
      environment(), OutputCapture::Separate);
  EXPECT_EQ(echoed.output, "piped\n") << echoed.error;
}

TEST_P(MacsimLives, StartWaitsForTheRootServiceSocket) {
  ASSERT_EQ(macsim({"create", sandbox_, "--image", launchdImage("")}).status, 0);
  auto started = macsim({"start", sandbox_});
  ASSERT_EQ(started.status, 0) << started.error;
  struct stat st {};
  ASSERT_EQ(::lstat((sandbox_ + "/root/private/var/run/macsim/launchd.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  const auto log = foundation::readFileFollowing(
      sandbox_ + "/root/private/var/log/macsim-launchd.log", 65536);
  EXPECT_NE(log.value_or("").find("fake launchd uid=0 pid=2\n"), std::string::npos)
      << log.value_or("");
  EXPECT_EQ(macsim({"start", sandbox_}).status, 1) << "already running";

  // A second life starts fresh although the old socket file is still there.
  ASSERT_EQ(macsim({"stop", sandbox_}).status, 0);
  expectNothingLeft();
  ASSERT_EQ(macsim({"start", sandbox_}).status, 0);
  ASSERT_EQ(macsim({"destroy", sandbox_}).status, 0);
  expectNothingLeft();
}

TEST_P(MacsimLives, StartFailsCleanlyWhenTheRootServiceDoesNotListen) {
  for (const char* marker : {"fake-no-socket", "fake-no-listen", "fake-exit"}) {
    SCOPED_TRACE(marker);
    ASSERT_EQ(macsim({"create", sandbox_, "--image", launchdImage(marker)}).status, 0);
    auto started = macsim({"start", sandbox_, "--timeout", "2"});
    EXPECT_EQ(started.status, 1);
    EXPECT_NE(started.error.find(std::string(marker) == "fake-exit" ? "ended with status 3"
                                                                    : "within 2 seconds"),
              std::string::npos)
        << started.error;
    EXPECT_FALSE(present(sandbox_ + "/.macsim-pid"));
    expectNothingLeft();
    ASSERT_EQ(macsim({"destroy", sandbox_}).status, 0);
  }
}

TEST_F(MacsimE2E, RefusalsAndUsageErrors) {
  EXPECT_EQ(macsim({}).status, 2);
  EXPECT_EQ(macsim({"run", sandbox_}).status, 2);

  // Nothing is made when the image is missing.
  auto noImage = macsim({"create", sandbox_, "--image", base_ + "/missing"});
  EXPECT_EQ(noImage.status, 1);
  EXPECT_FALSE(present(sandbox_));

  // Not over a non-empty directory, and never destroying what is no sandbox.
  const std::string other = base_ + "/other";
  makeDirs(other);
  writeFile(other + "/keep", "x", 0644);
  EXPECT_EQ(macsim({"create", other, "--image", image_}).status, 1);
  auto refused = macsim({"destroy", other});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.error.find("is not a macsim sandbox"), std::string::npos) << refused.error;
  EXPECT_TRUE(present(other + "/keep"));

  // A failed create (a missing app) leaves the empty directory it was given as it was.
  const std::string empty = base_ + "/empty";
  makeDirs(empty);
  EXPECT_EQ(macsim({"create", empty, "--image", image_, "--app", base_ + "/None.app"}).status, 1);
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

TEST_F(MacsimE2E, PasswordFileGivesTheConsoleUserAHashedPassword) {
  const std::string blank = base_ + "/blank";
  writeFile(blank, "\nsecond line\n", 0600);
  for (const std::string& file : {blank, base_ + "/absent"}) {
    const auto refused = macsim({"create", sandbox_, "--image", image_, "--password-file", file});
    EXPECT_EQ(refused.status, 1) << file;
    EXPECT_FALSE(present(sandbox_)) << file;
  }
  const std::string file = base_ + "/password";
  writeFile(file, "s3cret pass\r\nnot this\n", 0600);
  ASSERT_EQ(macsim({"create", sandbox_, "--image", image_, "--password-file", file}).status, 0);
  const std::string shadowPath = sandbox_ + "/root/private/etc/shadow";
  struct stat st {};
  ASSERT_EQ(::stat(shadowPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string shadow = foundation::readFileFollowing(shadowPath, 1 << 20).value_or("");
  EXPECT_EQ(shadow.find("s3cret"), std::string::npos);
  EXPECT_NE(shadow.find("root:*:"), std::string::npos);
  const auto start = shadow.find("alex:$6$");
  ASSERT_NE(start, std::string::npos) << shadow;
  const std::string hash = shadow.substr(start + 5, shadow.find(':', start + 5) - start - 5);
  crypt_data data{};
  EXPECT_STREQ(::crypt_r("s3cret pass", hash.c_str(), &data), hash.c_str());
}

TEST_P(MacsimLives, SignalsAndStopReachRunningCommands) {
  ASSERT_EQ(macsim({"create", sandbox_, "--image", image_}).status, 0);
  ASSERT_EQ(macsim({"start", sandbox_}).status, 0);
  // A terminated run passes the signal on instead of leaving its program behind.
  auto forwarded = foundation::runProcess(
      "/bin/sh",
      {"-c", MACSIM_BINARY " run \"$0\" -- sleep 60 & p=$!; sleep 0.5; kill -TERM $p; wait $p; "
             "echo $?",
       sandbox_},
      environment(), OutputCapture::Separate);
  EXPECT_EQ(forwarded.output, "143\n") << forwarded.error;
  // Stop asks what runs inside to end and gives it time to clean up; the run reports its status.
  auto stopped = foundation::runProcess(
      "/bin/sh",
      {"-c", MACSIM_BINARY " run \"$0\" -- /bin/sh -c "
             "'trap \"sleep 0.3; echo cleaned >/tmp/cleanup; exit 5\" TERM; sleep 60 & wait' & "
             "p=$!; sleep 0.5; " MACSIM_BINARY " stop \"$0\" || echo stop failed; wait $p; echo $?",
       sandbox_},
      environment(), OutputCapture::Separate);
  EXPECT_EQ(stopped.output, "5\n") << stopped.error;
  EXPECT_EQ(foundation::readFileFollowing(sandbox_ + "/root/private/tmp/cleanup", 100), "cleaned\n");
  expectNothingLeft();
}

TEST_F(MacsimE2E, WithoutRootOrSubordinateIdsItSaysWhatItNeeds) {
  if (!present("/etc/subuid") || !present("/etc/subgid"))
    GTEST_SKIP() << "no /etc/subuid and /etc/subgid to stand in for";
  auto refused = asNobody("", MACSIM_BINARY " create \"$1\"");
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
  ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  const std::string home = base_ + "/nobody";
  makeDirs(home);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  sandbox_ = home + "/mac";
  if (asNobody("", "test -x " MACSIM_BINARY).status != 0)
    GTEST_SKIP() << "nobody cannot reach " MACSIM_BINARY;
  const std::string subids = "nobody:300000:65536\n";
  const std::string script = "m=" MACSIM_BINARY "\n"
      "$m create \"$1\" --image \"$2\" --app \"$3\" || echo create failed\n"
      "$m start \"$1\" || echo start failed\n"
      "$m run \"$1\" -- id\n"
      "$m run \"$1\" --user alex -- id\n"
      "$m run \"$1\" --user alex -- stat -c %U:%G /Applications/Sample.app\n"
      "$m run \"$1\" --user alex -- cat \"/Library/Application Support/com.apple.TCC/TCC.db\" "
      "2>/dev/null || echo denied\n"
      "$m run \"$1\" -- /bin/sh -c 'exit 7'; echo status $?\n"
      "stat -c %u:%g \"$1/root/Users/alex\"\n"
      "$m stop \"$1\" && $m destroy \"$1\" && echo gone\n";
  auto lives = asNobody(subids, script, {image_, app_});
  if (present(sandbox_)) asNobody(subids, MACSIM_BINARY " destroy \"$1\"");
  EXPECT_EQ(lives.output,
            "uid=0(root) gid=0(wheel) groups=0(wheel),1(daemon),20(staff),80(admin)\n"
            "uid=501(alex) gid=20(staff) groups=20(staff),80(admin)\n"
            "alex:staff\n"
            "denied\n"
            "status 7\n"
            "300500:300019\n"
            "gone\n")
      << lives.error;
  EXPECT_FALSE(present(sandbox_));
  expectNothingLeft();
}

TEST_P(MacsimLives, DestroyRemovesNothingWhileSomethingIsMountedBelow) {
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

  // A create cut short leaves only the marker; destroy still clears it.
  const std::string partial = base_ + "/partial";
  makeDirs(partial + "/usr-upper/bin");
  writeFile(partial + "/.macsim", "macsim sandbox\n", 0644);
  EXPECT_EQ(macsim({"destroy", partial}).status, 0);
  EXPECT_FALSE(present(partial));
}

}  // namespace
