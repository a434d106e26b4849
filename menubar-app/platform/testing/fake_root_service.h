// A root service for the platform layer's tests: listens on a socket of its own, records every
// request line and answers each with what the test's function returns.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"

namespace apptest {

class FakeRootService {
 public:
  using Answer = std::function<foundation::Json(const foundation::Json& request)>;

  // Listens at `socketPath` (which must not exist yet) until destroyed.
  FakeRootService(std::string socketPath, Answer answer);
  ~FakeRootService();
  FakeRootService(const FakeRootService&) = delete;
  FakeRootService& operator=(const FakeRootService&) = delete;

  const std::string& socketPath() const { return socketPath_; }
  std::vector<foundation::Json> requests() const;

 private:
  void serve();
  void handle(int peer);

  std::string socketPath_;
  Answer answer_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<foundation::Json> requests_;
  std::vector<std::thread> handlers_;
  std::thread thread_;
};

}  // namespace apptest
