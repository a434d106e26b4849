// A small HTTP/1.1 server for tests on 127.0.0.1 and a port of its own: GET of fixed bodies,
// one request per connection, and ways to misbehave (a short body under a full length).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace macsim::updates::testing {

struct Route {
  int status = 200;
  std::string body;
  // When set, Content-Length announces this many bytes whatever the body holds, and the
  // connection closes after the body.
  std::optional<std::size_t> announcedLength;
  std::string location;  // for redirects
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void serve(const std::string& path, Route route);
  int requests(const std::string& path) const;

 private:
  void run();
  void answer(int client);

  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> counts_;
  std::thread thread_;
};

}  // namespace macsim::updates::testing
