// URLs the system asks the running application to open (its URL schemes, from Info.plist).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/result.h"

namespace platform {

class UrlReception {
 public:
  virtual ~UrlReception() = default;

  // From now on, hands each batch of URLs the system delivers to `open` (in order) and each
  // reopen request to `activate`, both on the main thread, until the reception is destroyed.
  // Fails, saying why, when this instance cannot receive (another one already does, or the
  // place the system delivers to is not safe); the application runs on without.
  virtual foundation::Status start(std::function<void(const std::vector<std::string>&)> open,
                                   std::function<void()> activate) = 0;

  // Hands over what the system has delivered by now (to `open` and `activate`, before this
  // returns), then receives no more and gives the place up, so that another instance (a copy
  // this one launches) can receive; nothing reaches the callbacks afterwards. Nothing happens
  // when it is not receiving.
  virtual void stop() = 0;
};

}  // namespace platform
