// What the service's poll loop watches: a descriptor, the events wanted, and what to do when
// they come. Each part of the service hands its watches to the loop on every turn.
#pragma once

#include <functional>
#include <vector>

#include "foundation/json.h"

namespace macsim::launchd {

struct Watch {
  int fd = -1;
  short events = 0;
  // Called with the events that came. It must look up what it serves again: an earlier
  // callback of the same turn may have closed it.
  std::function<void(short revents)> ready;
};

// An answer to a request that came later than the request: the connection's id and the
// answer line's object. Answers are queued and sent in request order; a connection that went
// away meanwhile drops them.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void answer(int connection, const foundation::Json& answer) = 0;
};

}  // namespace macsim::launchd
