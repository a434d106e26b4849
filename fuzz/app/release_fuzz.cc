// The release file decoder: both fields are the object's strings, or the record is absent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/json.h"
#include "menubar-app/core/model/status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto release = core::decodeReleaseInfo(text);
  if (!release) return 0;
  const auto object = foundation::parseObject(text);
  if (!object || foundation::stringMember(*object, "defaultOrigin") != release->defaultOrigin ||
      foundation::stringMember(*object, "channel") != release->channel)
    std::abort();
  return 0;
}
