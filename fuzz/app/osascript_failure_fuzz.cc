// osascript's report on standard error, as any child could write it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "menubar-app/pairing/model/privileged.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string result = Pairing::osascriptFailure(text);
  // Cancellation only where the report says -128; otherwise some text, never longer than the
  // report (or the last-resort text).
  if (result.empty()) {
    if (text.find("(-128)") == std::string::npos) std::abort();
    return 0;
  }
  if (result != Pairing::commandFailedText && result.size() > text.size()) std::abort();
  if (result.find('\r') != std::string::npos) std::abort();
  const char first = result.front(), last = result.back();
  if (first == ' ' || first == '\n' || last == ' ' || last == '\n') std::abort();
  return 0;
}
