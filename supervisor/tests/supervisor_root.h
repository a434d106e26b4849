// A temporary root laid out like the Mac the supervisor runs on: the application directory,
// the log directory, a bundle with a payload, fake tools that record their command lines
// (supervisor/tests/fakes), and a context pointing at all of it. `start` runs the real
// supervisor in a forked child.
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
#include <string>

#include "foundation/process.h"
#include "foundation/testing/testing.h"
#include "supervisor/context.h"
#include "supervisor/startup.h"

namespace supervisor_test {

namespace fs = std::filesystem;

using vesprin_testing::readFile;
using vesprin_testing::writeFile;

// A path as it appears inside a log line.
inline std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

// Where launchd's descriptors 1 and 2 lead for a forked supervisor.
enum class LaunchdOutput {
  File,        // root/launchd-output
  BrokenPipe,  // a pipe whose reading end is closed
};

class SupervisorRoot : public vesprin_testing::RootTest {
 public:
  std::string whyRoot() const override { return "the supervisor changes owners"; }
  void SetUp() override {
    RootTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_FALSE(temporary_.path().empty());
    root = temporary_.path();
    app = root / "Library/Application Support/Vesprin Server";
    logs = root / "Library/Logs/Vesprin Server";
    bundle = root / "Applications/Vesprin Server.app";
    payloadDir = bundle / "Contents/Resources/payload";
    program = bundle / "Contents/MacOS/VesprinServerSupervisor";
    control = root / "fake";
    fs::create_directories(control);
    fs::create_directories(root / "tools");
    for (const char* name : {"ditto", "chown", "chmod", "codesign"})
      fs::copy_file(FAKES_DIR "/fake-tool", tool(name));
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
    writeFile(program, "", 0755);
    fs::create_directories(payloadDir / "runtime");
    fs::copy_file(FAKE_NODE_PATH, payloadDir / "runtime/node", fs::copy_options::overwrite_existing);
    writeFile(payloadDir / "cloud-runner/mac-supervisor-daemon.mjs", "daemon\n");
    if (withQualify) writeFile(payloadDir / "cloud-runner/mac-auto-qualify.mjs", "isolation ok");
    fs::copy_file(FAKES_DIR "/install-payload.sh", payloadDir / "install-payload.sh",
                  fs::copy_options::overwrite_existing);
  }

  // Replaces whatever is at the release file's path, a link included.
  void writeRelease(const std::string& content) {
    fs::remove(payloadDir / "release.json");
    writeFile(payloadDir / "release.json", content);
  }

  // A daemon already installed in the application directory, with or without its record.
  void installDaemon(const std::string& installedKey = "") {
    fs::create_directories(app / "runtime");
    fs::copy_file(FAKE_NODE_PATH, app / "runtime/node", fs::copy_options::overwrite_existing);
    writeFile(app / "cloud-runner/mac-supervisor-daemon.mjs", "daemon\n");
    writeFile(app / "cloud-runner/mac-auto-qualify.mjs", "isolation ok");
    if (!installedKey.empty()) {
      const auto plus = installedKey.find('+');
      writeFile(app / "installed.json", "{\"build\":\"" + installedKey.substr(plus + 1) +
                                      "\",\"installedAt\":\"2024-12-01T00:00:00Z\",\"version\":\"" +
                                      installedKey.substr(0, plus) + "\"}\n");
    }
  }

  // Starts the supervisor in a child with `jobUmask` and launchd's descriptors 1 and 2 on
  // `output`, after `adjust` changed its context.
  pid_t spawn(mode_t jobUmask = 027, const std::function<void(supervisor::Context&)>& adjust = {},
              LaunchdOutput output = LaunchdOutput::File) const {
    auto c = context();
    if (adjust) adjust(c);
    const std::string launchdOutput = (root / "launchd-output").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::umask(jobUmask);
      int fd = -1;
      if (output == LaunchdOutput::BrokenPipe) {
        int ends[2];
        if (::pipe(ends) != 0) ::_exit(90);
        ::close(ends[0]);
        fd = ends[1];
      } else {
        fd = ::open(launchdOutput.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      }
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
      ::_exit(supervisor::runSupervisor(c));
    }
    return pid;
  }

  // How the child ended, as an exit status (128 + the signal when a signal ended it).
  static int finish(pid_t pid) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return foundation::decodeWaitStatus(raw);
  }

  int start(mode_t jobUmask = 027, LaunchdOutput output = LaunchdOutput::File) const {
    return finish(spawn(jobUmask, {}, output));
  }

  std::string log() const { return readFile(logs / "supervisor.log"); }
  std::string calls() const { return readFile(root / "calls"); }
  std::string sleeps() const { return readFile(root / "sleeps"); }
  std::string nodeRecord() const { return readFile(app / "runtime/node.record"); }

  // What the fake runtime records for the service daemon started by the supervisor.
  std::string daemonRecord(const std::string& mask = "0027") const {
    const std::string node = (app / "runtime/node").string();
    const std::string logFile = (logs / "supervisor.log").string();
    return "argv [" + node + "][" + (app / "cloud-runner/mac-supervisor-daemon.mjs").string() +
           "][daemon][" + (app / "config.json").string() + "]\n" +
           "env [PATH=/usr/bin:/bin:/usr/sbin:/sbin][VESPRIN_SERVER_APP=" + bundle.string() + "]\n" +
           "sigpipe default\numask " + mask + "\nfd1 " + logFile + "\nfd2 " + logFile + "\n";
  }
  // ... and for the isolation check before it.
  std::string qualifyRecord() const {
    return "argv [" + (app / "runtime/node").string() + "][" +
           (app / "cloud-runner/mac-auto-qualify.mjs").string() +
           "][run]\nenv [PATH=/usr/bin:/bin:/usr/sbin:/sbin][LC_ALL=C]\nsigpipe default\n";
  }

  // The command lines of an installation up to and including `last` tool.
  std::string installCalls(int count = 6) const {
    const std::string staged = (app / ".incoming/Vesprin Server.app").string();
    const std::string lines[] = {
        "[" + tool("ditto") + "][--noacl][" + bundle.string() + "][" + staged + "]\n",
        "[" + tool("chown") + "][-R][root:wheel][" + staged + "]\n",
        "[" + tool("chmod") + "][-R][go-w,ug-s][" + staged + "]\n",
        "[" + tool("codesign") + "][-dv][--verbose=2][" + program.string() + "]\n",
        "[" + tool("codesign") + "][--verify][--deep][--strict][-R][=anchor apple generic and "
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
};

}  // namespace supervisor_test
