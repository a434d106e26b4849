// A small simulated user for Launch Services tests: a home, a runtime directory, an
// Applications folder of bundles whose executable is the test receiver (url_receiver_main.cc),
// and a launcher that remembers what it started so the test can end it.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/testing/testing.h"
#include "macsim/workspace/launch_services.h"

namespace macsim::workspace::testing {

class RecordingLauncher : public Launcher {
 public:
  foundation::Result<pid_t> launch(const LaunchRequest& request) override {
    requests.push_back(request);
    auto pid = real.launch(request);
    if (pid.ok()) pids.push_back(*pid);
    return pid;
  }
  bool running(pid_t pid) override { return real.running(pid); }
  ~RecordingLauncher() override {
    for (pid_t pid : pids) ::kill(pid, SIGTERM);
    for (pid_t pid : pids) vesprin_testing::eventually([&] { return !processRuns(pid); }, 3000);
  }
  std::vector<LaunchRequest> requests;
  std::vector<pid_t> pids;
  SystemLauncher real;
};

class LaunchServicesFixture : public ::testing::Test {
 protected:
  LaunchServicesFixture() {
    const std::string root = dir.path();
    ::mkdir((root + "/Applications").c_str(), 0755);
    ::mkdir((root + "/home").c_str(), 0755);
    ::mkdir((root + "/run").c_str(), 0700);
    ::mkdir((root + "/cwd").c_str(), 0755);
    context.applicationDirectories = {root + "/Applications", root + "/System"};
    context.home = root + "/home";
    context.runtimeDirectory = root + "/run";
    context.workingDirectory = root + "/cwd";
    context.environment = {"PATH=/usr/bin:/bin", "MACSIM_RECEIVER_LOG=" + receiverLog(),
                           "XDG_RUNTIME_DIR=" + context.runtimeDirectory, "HOME=" + context.home};
    context.browserSettings = {root + "/home/browser-setting"};
    context.launchTimeoutMs = 8000;
    context.answerTimeoutMs = 3000;
  }

  // A bundle in Applications (or `folder`) whose executable is the test receiver.
  std::string makeApp(const std::string& name, const std::string& identifier,
                      const std::vector<std::string>& schemes = {}, const std::string& folder = "Applications") {
    const std::string bundle = dir.path() + "/" + folder + "/" + name + ".app";
    std::string types;
    if (!schemes.empty()) {
      types = "<key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key><array>";
      for (const auto& scheme : schemes) types += "<string>" + scheme + "</string>";
      types += "</array></dict></array>";
    }
    vesprin_testing::writeFile(bundle + "/Contents/Info.plist",
                               "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                               "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
                               "<key>CFBundleExecutable</key><string>" + name + "</string>" + types +
                                   "</dict></plist>");
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::filesystem::copy_file(MACSIM_URL_RECEIVER, bundle + "/Contents/MacOS/" + name);
    return bundle;
  }

  std::string receiverLog() const { return dir.path() + "/receiver.log"; }

  std::vector<std::string> receiverLines() const {
    std::vector<std::string> lines;
    std::istringstream in(vesprin_testing::readFile(receiverLog()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Lines of the receiver log that start with `prefix`.
  std::vector<std::string> linesStarting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : receiverLines())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }

  bool receiverLogged(const std::string& line, int timeoutMs = 8000) const {
    return vesprin_testing::eventually(
        [&] {
          for (const auto& l : receiverLines())
            if (l == line) return true;
          return false;
        },
        timeoutMs);
  }

  vesprin_testing::TempDir dir{"macsim-workspace"};
  Context context;
  RecordingLauncher launcher;
};

}  // namespace macsim::workspace::testing
