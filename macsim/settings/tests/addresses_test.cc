#include "macsim/settings/addresses.h"

#include <gtest/gtest.h>

#include "macsim/workspace/workspace.h"

namespace macsim::settings {
namespace {

TEST(Addresses, OpenTheirPanes) {
  static const struct {
    const char* address;
    std::optional<PaneAddress> pane;
  } cases[] = {
      {workspace::loginItemsSettingsURL, PaneAddress{Pane::LoginItems, ""}},
      {workspace::fullDiskAccessSettingsURL, PaneAddress{Pane::FullDiskAccess, ""}},
      {workspace::privacySettingsURL, PaneAddress{Pane::PrivacySecurity, ""}},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles", PaneAddress{Pane::FullDiskAccess, ""}},
      {"X-Apple.SystemPreferences:com.apple.settings.PrivacySecurity.extension", PaneAddress{Pane::PrivacySecurity, ""}},
      {"x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Camera",
       PaneAddress{Pane::PrivacyCategory, "Privacy_Camera"}},
      {"x-apple.systempreferences:com.apple.preference.security?General", PaneAddress{Pane::PrivacySecurity, ""}},
      {"x-apple.systempreferences:com.apple.systempreferences.GeneralSettings", PaneAddress{Pane::General, ""}},
      {"x-apple.systempreferences:", std::nullopt},
      {"x-apple.systempreferences:com.apple.Unknown-Settings.extension", std::nullopt},
      {"x-apple.systempreferences:com.apple.loginitems-settings.extension", std::nullopt},
      {"vesprin-server://pair", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(paneForAddress(c.address), c.pane) << c.address;
}

TEST(Addresses, EveryPaneHasAnAddressThatLeadsBackToItAndATitle) {
  std::vector<PaneAddress> panes{{Pane::General, ""},
                                 {Pane::LoginItems, ""},
                                 {Pane::PrivacySecurity, ""},
                                 {Pane::FullDiskAccess, ""}};
  for (const auto& category : privacyCategories())
    if (std::string(category.anchor) != "Privacy_AllFiles") panes.push_back({Pane::PrivacyCategory, category.anchor});
  for (const auto& pane : panes) {
    EXPECT_EQ(paneForAddress(addressOf(pane)), pane) << addressOf(pane);
    EXPECT_FALSE(titleOf(pane).empty());
  }
  EXPECT_EQ(titleOf({Pane::LoginItems, ""}), "Login Items & Extensions");
  EXPECT_EQ(titleOf({Pane::PrivacyCategory, "Privacy_Camera"}), "Camera");
}

}  // namespace
}  // namespace macsim::settings
