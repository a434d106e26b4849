// Receives URLs as the simulated Mac's Launch Services delivers them: a Unix stream socket
// $XDG_RUNTIME_DIR/macsim-launchservices/<bundle identifier>.sock, one JSON line each way, peers
// of our own uid only.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/unique_fd.h"
#include "macsim/workspace/channel.h"
#include "menubar-app/platform/url_reception.h"

class QTimer;

namespace platform {

// What one request line asks for, and the answer line (with its line feed).
struct LaunchServicesRequest {
  enum class Kind { openURLs, activate, invalid };
  Kind kind = Kind::invalid;
  std::vector<std::string> urls;
  std::string reply;
};
LaunchServicesRequest readLaunchServicesRequest(std::string_view line);

inline constexpr std::size_t maxLaunchServicesLine = macsim::workspace::maxChannelLine;

class MacsimUrlReception : public QObject, public UrlReception {
 public:
  // Listens in `runtimeDirectory` (the user's XDG_RUNTIME_DIR when empty).
  explicit MacsimUrlReception(std::string bundleIdentifier, std::string runtimeDirectory = "");
  ~MacsimUrlReception() override;

  foundation::Status start(std::function<void(const std::vector<std::string>&)> open,
                           std::function<void()> activate) override;
  void stop() override;

  const std::string& socketPath() const { return socketPath_; }

 private:
  struct Connection {
    foundation::UniqueFd fd;
    std::string buffer;
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> timeout;
  };

  void accept();
  void read(int fd);
  void close(int fd);
  // Hands the requests received so far to the callbacks, in order.
  void handOver();

  std::string bundleIdentifier_;
  std::string runtimeDirectory_;
  std::string socketPath_;
  std::optional<macsim::workspace::ChannelReceiver> channel_;
  std::unique_ptr<QSocketNotifier> listenerNotifier_;
  std::map<int, Connection> connections_;
  std::deque<LaunchServicesRequest> pending_;
  std::function<void(const std::vector<std::string>&)> open_;
  std::function<void()> activate_;
};

}  // namespace platform
