// The helper's status file decoder: a record only for an object whose fullDiskAccess is a boolean.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/json.h"
#include "menubar-app/core/model/status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto status = core::decodeHelperStatus(text);
  const auto object = foundation::parseObject(text);
  const auto member = object ? foundation::boolMember(*object, "fullDiskAccess") : std::nullopt;
  if (status.has_value() != member.has_value()) std::abort();
  if (status && status->fullDiskAccess != *member) std::abort();
  return 0;
}
