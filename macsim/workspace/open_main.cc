// /usr/bin/open of the simulated Mac.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <iterator>
#include <thread>

#include "foundation/errors.h"
#include "macsim/workspace/open_cli.h"

int main(int argc, char** argv) {
  using namespace macsim::workspace;
  SystemLauncher launcher;
  LaunchServices services(currentContext(), launcher);
  OpenIO io;
  io.readStandardInput = [] {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  };
  io.makeTemporaryFile = [](const std::string& text) -> foundation::Result<std::string> {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/open_XXXXXX.txt";
    const int fd = ::mkstemps(path.data(), 4);
    if (fd < 0) return foundation::fail(foundation::errnoMessage("cannot make a file for standard input"));
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) return foundation::fail(foundation::errnoMessage("cannot write " + path));
    return path;
  };
  io.waitWhileRunning = [](pid_t pid) {
    while (processRuns(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  return openMain(std::vector<std::string>(argv + 1, argv + argc), services, io, std::cerr);
}
