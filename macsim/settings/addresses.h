// Which pane of System Settings an "x-apple.systempreferences:" address opens.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace macsim::settings {

enum class Pane { General, LoginItems, PrivacySecurity, FullDiskAccess, PrivacyCategory };

struct PaneAddress {
  Pane pane = Pane::General;
  std::string category;  // PrivacyCategory: its anchor ("Privacy_Camera")
  bool operator==(const PaneAddress&) const = default;
};

// One category of Privacy & Security: its anchor and its title.
struct PrivacyCategory {
  const char* anchor;
  const char* title;
};
const std::vector<PrivacyCategory>& privacyCategories();

// The pane `url` names: "x-apple.systempreferences:" + a pane identifier, optionally "?" and an
// anchor. Absent for another scheme, an empty or unknown identifier (System Settings then only
// comes forward, at the pane it shows). An unknown anchor of a known identifier opens its pane.
std::optional<PaneAddress> paneForAddress(std::string_view url);

// The address of `pane` (what paneForAddress maps back to it).
std::string addressOf(const PaneAddress& pane);

// The title the pane shows ("Login Items & Extensions").
std::string titleOf(const PaneAddress& pane);

}  // namespace macsim::settings
