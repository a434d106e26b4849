// Prints the bundle this program finds itself in, given its argv[0] ("started:") and by the
// path of its exec ("exec:"), for location_test.cc.
#include <cstdio>

#include "macsim/bundle/location.h"

int main(int, char** argv) {
  std::printf("started:%s\n", macsim::bundle::mainBundlePath(argv[0]).value_or("").c_str());
  std::printf("exec:%s\n", macsim::bundle::mainBundlePath().value_or("").c_str());
  return 0;
}
