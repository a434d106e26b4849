// A temporary root laid out like the Mac the supervisor runs on: the application directory,
// the log directory, a bundle with a payload, fake tools that record their command lines, and a
// context pointing at all of it. `start` runs the real supervisor in a forked child.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/testing/testing.h"
#include "supervisor/context.h"
#include "supervisor/startup.h"

namespace supervisor_test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void put(const fs::path& path, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  fs::remove(path);
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

// A path as it appears inside a log line.
inline std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

// How the forked supervisor ended.
struct Ending {
  int exitStatus = -1;  // -1 when ended by a signal
  int signal = 0;
};

class SupervisorRoot : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the supervisor changes owners: needs root";
    ASSERT_FALSE(temporary_.path().empty());
    root = temporary_.path();
    app = root / "Library/Application Support/Vesprin Server";
    logs = root / "Library/Logs/Vesprin Server";
    bundle = root / "Applications/Vesprin Server.app";
    payloadDir = bundle / "Contents/Resources/payload";
    program = bundle / "Contents/MacOS/VesprinServerSupervisor";
    control = root / "fake";
    fs::create_directories(control);
    writeTools();
  }
  supervisor::Context context() const {
    supervisor::Context c;
    c.paths = supervisor::pathsUnder(app.string(), logs.string());
    c.tools.ditto = tool("ditto");
    c.tools.chown = tool("chown");
    c.tools.chmod = tool("chmod");
    c.tools.codesign = tool("codesign");
    c.tools.bash = "/bin/bash";
    const std::string sleeps = (root / "sleeps").string();
    c.sleep = [sleeps](unsigned seconds) {
      std::ofstream(sleeps, std::ios::app) << seconds << "\n";
    };
    const std::string own = ownPath.empty() ? program.string() : ownPath.string();
    c.ownExecutable = [own] { return own; };
    c.clock = [] { return std::time_t{1738311300}; };  // 2025-01-31T08:15:00Z
    c.realUid = 0;
    return c;
  }

  std::string tool(const std::string& name) const { return (root / "tools" / name).string(); }

  // The bundle with a release of `version` and `build` and a payload whose install script puts
  // the fake runtime and the daemon script into the application directory.
  void writeBundle(const std::string& version, const std::string& build,
                   bool withQualify = true) {
    writeRelease("{\"build\":\"" + build + "\",\"version\":\"" + version + "\"}");
    put(program, "", 0755);
    fs::create_directories(payloadDir / "runtime");
    fs::copy_file(FAKE_NODE_PATH, payloadDir / "runtime/node", fs::copy_options::overwrite_existing);
    put(payloadDir / "cloud-runner/mac-supervisor-daemon.mjs", "daemon\n");
    if (withQualify) put(payloadDir / "cloud-runner/mac-auto-qualify.mjs", "isolation ok");
    const std::string calls = (root / "calls").string();
    put(payloadDir / "install-payload.sh", "#!/bin/bash\nctl='" + control.string() + "'\napp='" +
                                               app.string() + "'\ncalls='" + calls + "'\n" +
                                               "unsafe='" + (root / "staged-unsafe").string() + "'\n" + R"SH(
printf '[%s]' install-payload.sh "$0" "$@" >> "$calls"; echo >> "$calls"
[ "$(cat "$ctl/kill-at" 2>/dev/null)" = install-script ] && kill -9 $PPID && exit 0
if [ -f "$ctl/fail-install-script" ]; then cat "$ctl/fail-install-script"; exit 1; fi
find "$1/../../.." ! -user 0 -o -perm /6022 ! -type l > "$unsafe"
mkdir -p "$app/runtime" "$app/cloud-runner"
cp "$1/runtime/node" "$app/runtime/node"
cp "$1/cloud-runner/"*.mjs "$app/cloud-runner/"
[ "$(cat "$ctl/kill-at" 2>/dev/null)" = install-script-done ] && kill -9 $PPID && exit 0
echo "installing payload"
)SH", 0755);
  }

  void writeRelease(const std::string& content) { put(payloadDir / "release.json", content); }

  // A daemon already installed in the application directory, with or without its record.
  void installDaemon(const std::string& installedKey = "") {
    fs::create_directories(app / "runtime");
    fs::copy_file(FAKE_NODE_PATH, app / "runtime/node", fs::copy_options::overwrite_existing);
    put(app / "cloud-runner/mac-supervisor-daemon.mjs", "daemon\n");
    put(app / "cloud-runner/mac-auto-qualify.mjs", "isolation ok");
    if (!installedKey.empty()) {
      const auto plus = installedKey.find('+');
      put(app / "installed.json", "{\"build\":\"" + installedKey.substr(plus + 1) +
                                      "\",\"installedAt\":\"2024-12-01T00:00:00Z\",\"version\":\"" +
                                      installedKey.substr(0, plus) + "\"}\n");
    }
  }

  // Starts the supervisor in a child with `jobUmask`, after `adjust` changed its context;
  // launchd's descriptors 1 and 2 go to root/launchd-output.
  pid_t spawn(mode_t jobUmask = 027,
              const std::function<void(supervisor::Context&)>& adjust = {}) const {
    auto c = context();
    if (adjust) adjust(c);
    const std::string launchdOutput = (root / "launchd-output").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::umask(jobUmask);
      const int fd = ::open(launchdOutput.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
      ::_exit(supervisor::runSupervisor(c));
    }
    return pid;
  }

  static Ending finish(pid_t pid) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    Ending ending;
    if (WIFEXITED(raw)) ending.exitStatus = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) ending.signal = WTERMSIG(raw);
    return ending;
  }

  Ending start(mode_t jobUmask = 027) const { return finish(spawn(jobUmask)); }

  std::string log() const { return slurp(logs / "supervisor.log"); }
  std::string calls() const { return slurp(root / "calls"); }
  std::string sleeps() const { return slurp(root / "sleeps"); }
  std::string nodeRecord() const { return slurp(app / "runtime/node.record"); }

  // What the fake runtime records for the service daemon started by the supervisor.
  std::string daemonRecord(const std::string& mask = "0027") const {
    const std::string node = (app / "runtime/node").string();
    const std::string logFile = (logs / "supervisor.log").string();
    return "argv [" + node + "][" + (app / "cloud-runner/mac-supervisor-daemon.mjs").string() +
           "][daemon][" + (app / "config.json").string() + "]\n" +
           "env [PATH=/usr/bin:/bin:/usr/sbin:/sbin][VESPRIN_SERVER_APP=" + bundle.string() + "]\n" +
           "umask " + mask + "\nfd1 " + logFile + "\nfd2 " + logFile + "\n";
  }
  // ... and for the isolation check before it.
  std::string qualifyRecord() const {
    return "argv [" + (app / "runtime/node").string() + "][" +
           (app / "cloud-runner/mac-auto-qualify.mjs").string() +
           "][run]\nenv [PATH=/usr/bin:/bin:/usr/sbin:/sbin][LC_ALL=C]\n";
  }

  // The command lines of an installation up to and including `last` tool.
  std::string installCalls(int count = 6) const {
    const std::string staged = (app / ".incoming/Vesprin Server.app").string();
    const std::string lines[] = {
        "[" + tool("ditto") + "][--noacl][" + bundle.string() + "][" + staged + "]\n",
        "[" + tool("chown") + "][-R][root:wheel][" + staged + "]\n",
        "[" + tool("chmod") + "][-R][go-w,ug-s][" + staged + "]\n",
        "[" + tool("codesign") + "][-dv][--verbose=2][" + program.string() + "]\n",
        "[" + tool("codesign") + "][--verify][--deep][--strict][-R][anchor apple generic and "
            "identifier \"com.vesprin.server\" and certificate leaf[subject.OU] = \"ABCDE12345\"][" +
            staged + "]\n",
        "[install-payload.sh][" + staged + "/Contents/Resources/payload/install-payload.sh][" +
            staged + "/Contents/Resources/payload]\n",
    };
    std::string out;
    for (int i = 0; i < count; ++i) out += lines[i];
    return out;
  }

  vesprin_testing::TempDir temporary_{"supervisor-test"};
  fs::path root, app, logs, bundle, payloadDir, program, control, ownPath;

 private:
  // Each fake tool records its command line, can kill its parent (the supervisor) or fail on
  // request, and otherwise does the real work with the host's tools.
  void writeTool(const std::string& name, const std::string& stepExpression,
                 const std::string& work) const {
    const std::string calls = (root / "calls").string();
    put(root / "tools" / name, "#!/bin/sh\nctl='" + control.string() + "'\nstep=" + stepExpression +
                                   "\nprintf '[%s]' \"$0\" \"$@\" >> '" + calls + "'; echo >> '" +
                                   calls + "'\n"
                                   "[ \"$(cat \"$ctl/kill-at\" 2>/dev/null)\" = \"$step\" ] && "
                                   "kill -9 $PPID && exit 0\n"
                                   "if [ -f \"$ctl/fail-$step\" ]; then cat \"$ctl/fail-$step\"; "
                                   "exit 1; fi\n" +
                                   work + "\n",
        0755);
  }
  void writeTools() const {
    writeTool("ditto", "ditto",
              "[ \"$1\" = --noacl ] || exit 64\ncp -a \"$2\" \"$3\" || exit 1\n"
              "if [ -f \"$ctl/replace-release\" ]; then cp \"$ctl/replace-release\" "
              "\"$3/Contents/Resources/payload/release.json\"; fi");
    writeTool("chown", "chown", "exec /bin/chown -R 0:0 \"$3\"");
    writeTool("chmod", "chmod", "exec /bin/chmod \"$@\"");
    writeTool("codesign", "$([ \"$1\" = -dv ] && echo codesign-dv || echo codesign-verify)",
              "if [ \"$1\" = -dv ]; then\n"
              "  if [ -f \"$ctl/team\" ]; then cat \"$ctl/team\"; else\n"
              "  printf 'Executable=%s\\nIdentifier=com.vesprin.server\\nTeamIdentifier=ABCDE12345\\n' \"$4\"; fi\n"
              "fi\nexit 0");
  }
};

}  // namespace supervisor_test
