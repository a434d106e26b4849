// The channel by which Launch Services reaches a running application: one Unix stream socket per
// application, $XDG_RUNTIME_DIR/macsim-launchservices/<CFBundleIdentifier>.sock, one JSON line
// each way. The sender side (probe, send) and a small receiver, used by the simulated Mac's own
// applications and by tests; the menu-bar application listens with the same receiver and the
// same answers, and serves its connections on its own main loop.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"
#include "foundation/result.h"
#include "foundation/unique_fd.h"

namespace macsim::workspace {

// A request line longer than this is refused and its connection closed.
inline constexpr std::size_t maxChannelLine = 64 * 1024;

// Whether `identifier` can name a socket: letters, digits, ".", "-" and "_", not starting with ".".
bool validBundleIdentifier(const std::string& identifier);

// runtimeDirectory + "/macsim-launchservices", made with mode 0700 when `create` and missing.
// Fails when it is missing (and not to be made), or not a real directory of ours with mode 0700.
foundation::Result<std::string> channelDirectory(const std::string& runtimeDirectory, bool create);

// directory + "/" + identifier + ".sock".
std::string channelSocket(const std::string& directory, const std::string& identifier);

struct Probe {
  enum class State { Missing, Dead, Live } state = State::Missing;
  pid_t pid = -1;  // the listening process (Live only)
  uid_t uid = 0;   // its user (Live only)
};

// Connects to `socket` once (and closes the connection at once) to learn whether an instance
// listens there: Missing when nothing is there, Dead when a socket file is there that nobody
// accepts on (or that is no socket), Live with the listener's credentials.
Probe probeChannel(const std::string& socket);

// Sends `request` as one line to the instance at `socket` and answers its one answer line.
// Fails when it cannot connect, the listener is another user, the answer takes longer than
// `timeoutMs`, or is no JSON object. An answer with "ok": false is a failure with its "error".
foundation::Result<foundation::Json> sendToChannel(const std::string& socket, const foundation::Json& request,
                                                   int timeoutMs = 10000);

// The answer to a request of the contract's own ops: `openURLs` (a non-empty array of strings
// under "urls") calls `openURLs` and answers {"ok":true}; `activate` calls `activate`; any other
// op is answered by `other` when given, else refused.
struct ChannelHandlers {
  std::function<void(const std::vector<std::string>& urls)> openURLs;
  std::function<void()> activate;
  std::function<std::optional<foundation::Json>(const foundation::Json& request)> other;
};
foundation::Json answerChannelRequest(const foundation::Json& request, const ChannelHandlers& handlers);
// The answer to one request line: answerChannelRequest, or a refusal when it is no JSON object.
foundation::Json answerChannelLine(std::string_view line, const ChannelHandlers& handlers);

// The listening side for one application.
class ChannelReceiver {
 public:
  // Listens at channelSocket(channelDirectory(runtimeDirectory, create), identifier). Fails
  // with alreadyReceiving() true when a live instance listens there already; a dead socket file
  // is removed first.
  static foundation::Result<ChannelReceiver> listen(const std::string& runtimeDirectory,
                                                    const std::string& identifier);
  static bool alreadyReceiving(const std::string& error);

  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;
  ~ChannelReceiver();

  // The listening descriptor, to wait on (poll, a QSocketNotifier): readable when a peer waits.
  int fd() const { return listener_.get(); }
  const std::string& socket() const { return socket_; }

  // Accepts one waiting connection (none waiting: returns at once) and serves it: a peer of
  // another user is closed without an answer; one request line (at most maxChannelLine bytes,
  // read within `timeoutMs`) answered by `handlers`, then the connection closed. A connection
  // closed without a request (a probe) is no error.
  void serveOne(const ChannelHandlers& handlers, int timeoutMs = 2000);

 private:
  ChannelReceiver(foundation::UniqueFd listener, std::string socket, ino_t inode);
  foundation::UniqueFd listener_;
  std::string socket_;
  ino_t inode_ = 0;  // of the socket file we made, so we remove only our own
};

}  // namespace macsim::workspace
