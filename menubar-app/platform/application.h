// The running application as the system sees it: its bundle, its arguments, its end.
#pragma once

#include <string>
#include <vector>

namespace platform {

class Application {
 public:
  virtual ~Application() = default;

  // Asks the application to terminate: the event loop ends once it runs (a request made before
  // the loop has started ends it as soon as it starts). Main thread only.
  virtual void terminate() = 0;

  // Brings the application forward, ignoring other applications. Main thread only.
  virtual void activate() = 0;
};

}  // namespace platform
