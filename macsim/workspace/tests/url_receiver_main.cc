// A stand-in application for tests of Launch Services: copied into a test bundle as its
// executable, it receives on its bundle's channel and appends what happens, one line each, to
// the file named by MACSIM_RECEIVER_LOG:
//   started PID ARGS…    at launch        url URL        for each URL opened
//   activate             for a reopen     op JSON        for any other request (answered ok)
//   second PID           when another instance already receives (it then exits 0)
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "macsim/bundle/info_plist.h"
#include "macsim/bundle/location.h"
#include "macsim/workspace/channel.h"

namespace {

volatile sig_atomic_t stopping = 0;

void note(const std::string& line) {
  const char* log = std::getenv("MACSIM_RECEIVER_LOG");
  if (log == nullptr) return;
  std::ofstream(log, std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace macsim::workspace;
  std::string started = "started " + std::to_string(::getpid());
  for (int i = 1; i < argc; ++i) started += std::string(" ") + argv[i];
  note(started);

  const auto bundlePath = macsim::bundle::mainBundlePath(argv[0]);
  if (!bundlePath) return 1;
  const auto bundle = macsim::bundle::readBundleInfo(*bundlePath);
  if (!bundle.ok()) return 1;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  auto receiver = ChannelReceiver::listen(runtime != nullptr ? runtime : "", bundle->identifier);
  if (!receiver.ok()) {
    if (ChannelReceiver::alreadyReceiving(receiver.error())) {
      note("second " + std::to_string(::getpid()));
      return 0;
    }
    note("error " + receiver.error());
    return 1;
  }

  struct sigaction stop {};
  stop.sa_handler = [](int) { stopping = 1; };
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);

  ChannelHandlers handlers;
  handlers.openURLs = [](const std::vector<std::string>& urls) {
    for (const auto& url : urls) note("url " + url);
  };
  handlers.activate = [] { note("activate"); };
  handlers.other = [](const foundation::Json& request) -> std::optional<foundation::Json> {
    note("op " + request.dump());
    return foundation::Json{{"ok", true}};
  };
  while (!stopping) {
    pollfd p{receiver->fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) receiver->serveOne(handlers);
  }
  return 0;
}
