// A release file through the trusted reader and the build key rules.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "supervisor/installation.h"

namespace {
char scratch[] = "/tmp/supervisor-release-fuzz-XXXXXX";
void removeScratch() { ::unlink(scratch); }
std::string scratchFile() {
  const int fd = ::mkstemp(scratch);
  if (fd < 0) std::abort();
  ::close(fd);
  std::atexit(removeScratch);
  return scratch;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = scratchFile();
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) std::abort();
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);

  const auto record = supervisor::readJSON(path, false);
  if (record && size > supervisor::jsonFileMaxSize) std::abort();
  const auto key = supervisor::buildKey(record);
  if (key) {
    // A key splits back into its record's two fields at its only "+".
    const auto plus = key->find('+');
    if (plus == std::string::npos || key->find('+', plus + 1) != std::string::npos) std::abort();
    if (key->substr(0, plus) != foundation::stringMember(*record, "version")) std::abort();
    if (!supervisor::installedRecord(*key, 0)) std::abort();
  }
  return 0;
}
