// The Qt application object as the running application.
#pragma once

#include "menubar-app/platform/application.h"

namespace platform {

class QtApplication : public Application {
 public:
  void terminate() override;
  void activate() override;
};

}  // namespace platform
