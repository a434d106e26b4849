// The service's socket: connections, their framing (one JSON object per line each way) and
// the bounds that keep any one user from exhausting the service: at most one answer waits
// per connection (its further requests are not read meanwhile), unfinished input is limited
// per user and in all, connections are limited per user with a reserve for root, and a lack
// of descriptors is waited out instead of spun on.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/result.h"
#include "foundation/unique_fd.h"
#include "macsim/sandbox/launchd/event_loop.h"

namespace macsim::launchd {

// Who is at the other end, as the kernel says (SO_PEERCRED).
struct Peer {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
};

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // The answer to `request` from `peer` on `connection`; absent when it comes later through
  // the Responder (the connection reads nothing more until then).
  virtual std::optional<foundation::Json> handle(const foundation::Json& request, const Peer& peer,
                                                 int connection) = 0;
  // The connection went away (answers still owed to it are dropped).
  virtual void closed(int connection) = 0;
};

struct ServerLimits {
  std::size_t maxRequestLine = 1u << 20;
  // Bytes received but not yet taken as requests, over all connections of one user (root has
  // no limit), and over all users.
  std::size_t maxUnfinishedPerUser = 4u << 20;
  std::size_t maxUnfinishedTotal = 32u << 20;
  // Connections of one user other than root, and of all users other than root together; root
  // may open connections beyond that up to the descriptor limit.
  std::size_t maxConnectionsPerUser = 64;
  std::size_t maxConnectionsOfUsers = 512;
  // How long accepting pauses when the process or system is out of descriptors.
  std::int64_t descriptorBackoffMs = 100;
};

// The limits for a process allowed `descriptors` open files: users other than root together
// get what is left after a reserve for root's connections and the service's own files.
ServerLimits limitsFor(std::size_t descriptors);

class Server : public Responder {
 public:
  Server(ServerLimits limits, RequestHandler& handler, std::function<void(const std::string&)> log,
         std::function<std::int64_t()> nowMs);

  // Listens on `path` (an old socket there is replaced), mode 0666: every user may connect.
  foundation::Status listen(const std::string& path);
  // Stops accepting and removes the socket; open connections stay.
  void stopListening();

  void watches(std::vector<Watch>& into);
  // After the loop's turn: requests that can be handled now (answers went out, answers
  // came) are handled.
  void processPending();
  std::optional<std::int64_t> nextWakeMs() const;

  void answer(int connection, const foundation::Json& answer) override;

  std::size_t connections() const { return connections_.size(); }

 private:
  struct Connection {
    foundation::UniqueFd fd;
    Peer peer;
    std::string input;
    std::string output;
    bool waiting = false;  // an answer is owed (the handler answers later)
    bool closing = false;  // the peer sent its last byte: close once all is answered
  };

  void accept();
  void read(int id);
  void write(int id);
  void close(int id);
  void processInput(int id);
  // Whether this connection's requests are read now.
  bool reading(const Connection& connection) const;
  std::size_t unfinishedOf(uid_t uid) const;
  void refuse(int fd, const char* text);

  ServerLimits limits_;
  RequestHandler& handler_;
  std::function<void(const std::string&)> log_;
  std::function<std::int64_t()> nowMs_;
  foundation::UniqueFd listener_;
  std::string path_;
  std::int64_t acceptPausedUntil_ = 0;
  std::map<int, Connection> connections_;
  std::map<uid_t, std::size_t> perUser_;         // open connections
  std::map<uid_t, std::size_t> unfinished_;      // bytes not yet taken as requests
  std::size_t unfinishedTotal_ = 0;
  std::size_t usersConnections_ = 0;             // of users other than root
  std::set<int> pending_;                        // connections with something to do
  int nextId_ = 1;
  int handling_ = 0;                  // the connection whose request the handler has
  bool answeredWhileHandling_ = false;  // it answered before handle() returned
};

}  // namespace macsim::launchd
