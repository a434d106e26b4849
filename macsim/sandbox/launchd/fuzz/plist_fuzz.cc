// Property lists come from bundles that users own: decoding must survive any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plist.h"
#include "registrations.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto result = macsim::launchd::decodeJobPlist(text);
  if (result.job) {
    const auto line = macsim::launchd::programLine(*result.job, std::string("/Applications/A.app"));
    if (line && line->argv.empty()) __builtin_trap();
    if (result.job->label.empty()) __builtin_trap();
  }
  // The same bytes as a registrations file.
  if (auto store = macsim::launchd::RegistrationStore::fromJSON(text)) {
    if (!macsim::launchd::RegistrationStore::fromJSON(store->toJSON())) __builtin_trap();
  }
  return 0;
}
