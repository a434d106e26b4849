#include "menubar-app/platform/running_bundle.h"

#include "macsim/bundle/location.h"

namespace platform {

std::string runningBundlePath(const char* argv0) { return macsim::bundle::mainBundlePath(argv0).value_or(""); }

}  // namespace platform
