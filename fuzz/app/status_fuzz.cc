// The status file decoder, the isolation-check result, and what the menu makes of whatever it
// decodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/json.h"
#include "menubar-app/core/model/menu_model.h"

namespace {

struct Sources : core::StatusSources {
  explicit Sources(std::uint8_t bits) : bits(bits) {}
  bool paused() override { return bits & 1; }
  platform::RegistrationState supervisorState() override {
    return static_cast<platform::RegistrationState>((bits >> 1) & 3);
  }
  bool lastAutoCheckFailed() override { return bits & 8; }
  std::uint8_t bits;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto status = core::decodeServerStatus(text);
  const auto object = foundation::parseObject(text);
  if (status) {
    // Decoded only from an object whose required members have their types.
    if (!object || foundation::boolMember(*object, "paired") != status->paired ||
        foundation::stringMember(*object, "state") != status->state ||
        foundation::stringMember(*object, "updatedAt") != status->updatedAt)
      std::abort();
  }
  // Through working memory every input before this one used: the same answer.
  static core::DecodeScratch scratch;
  if (core::decodeServerStatus(text, scratch) != status) std::abort();
  // The isolation-check result: true only for an object whose "ok" is false.
  const auto ok = object ? foundation::boolMember(*object, "ok") : std::nullopt;
  const bool failed = ok.has_value() && !*ok;
  if (core::autoCheckFailed(text) != failed || core::autoCheckFailed(text, scratch) != failed) std::abort();

  Sources sources(size > 0 ? data[size - 1] : 0);
  const auto values = core::deriveValues(status);
  const auto items = core::menuItems(values, size % 2 == 0, sources);
  // Always the status line first, the separator, and Quit last.
  if (items.empty() || items.front().title != core::label(status, sources) ||
      items.back().action != core::MenuAction::terminate)
    std::abort();
  (void)core::statusItemAppearance(values, size % 3 == 0, sources);
  return 0;
}
