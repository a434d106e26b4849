#include "macsim/settings/addresses.h"

#include <algorithm>
#include <cctype>

namespace macsim::settings {

namespace {

constexpr std::string_view scheme = "x-apple.systempreferences:";

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

const PrivacyCategory* categoryOf(std::string_view anchor) {
  for (const auto& category : privacyCategories())
    if (anchor == category.anchor) return &category;
  return nullptr;
}

// Privacy & Security's anchors: its overview, Full Disk Access, another category.
PaneAddress privacyPane(std::string_view anchor) {
  if (anchor == "Privacy_AllFiles") return {Pane::FullDiskAccess, ""};
  if (const auto* category = categoryOf(anchor)) return {Pane::PrivacyCategory, category->anchor};
  return {Pane::PrivacySecurity, ""};
}

}  // namespace

const std::vector<PrivacyCategory>& privacyCategories() {
  static const std::vector<PrivacyCategory> categories{
      {"Privacy_LocationServices", "Location Services"},
      {"Privacy_Contacts", "Contacts"},
      {"Privacy_Calendars", "Calendars"},
      {"Privacy_Reminders", "Reminders"},
      {"Privacy_Photos", "Photos"},
      {"Privacy_Bluetooth", "Bluetooth"},
      {"Privacy_Microphone", "Microphone"},
      {"Privacy_Camera", "Camera"},
      {"Privacy_AllFiles", "Full Disk Access"},
      {"Privacy_FilesAndFolders", "Files & Folders"},
      {"Privacy_Accessibility", "Accessibility"},
      {"Privacy_Automation", "Automation"},
      {"Privacy_AppBundles", "App Management"},
      {"Privacy_DevTools", "Developer Tools"},
  };
  return categories;
}

std::optional<PaneAddress> paneForAddress(std::string_view url) {
  if (!startsWithNoCase(url, scheme)) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  std::string_view anchor;
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    anchor = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (rest == "com.apple.LoginItems-Settings.extension") return PaneAddress{Pane::LoginItems, ""};
  if (rest == "com.apple.settings.PrivacySecurity.extension" || rest == "com.apple.preference.security")
    return privacyPane(anchor);
  if (rest == "com.apple.systempreferences.GeneralSettings" || rest == "com.apple.General-Settings.extension" ||
      rest == "com.apple.preference.general")
    return PaneAddress{Pane::General, ""};
  return std::nullopt;
}

std::string addressOf(const PaneAddress& pane) {
  const std::string base(scheme);
  switch (pane.pane) {
    case Pane::General:
      return base + "com.apple.systempreferences.GeneralSettings";
    case Pane::LoginItems:
      return base + "com.apple.LoginItems-Settings.extension";
    case Pane::PrivacySecurity:
      return base + "com.apple.settings.PrivacySecurity.extension";
    case Pane::FullDiskAccess:
      return base + "com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles";
    case Pane::PrivacyCategory:
      return base + "com.apple.settings.PrivacySecurity.extension?" + pane.category;
  }
  return base;
}

std::string titleOf(const PaneAddress& pane) {
  switch (pane.pane) {
    case Pane::General:
      return "General";
    case Pane::LoginItems:
      return "Login Items & Extensions";
    case Pane::PrivacySecurity:
      return "Privacy & Security";
    case Pane::FullDiskAccess:
      return "Full Disk Access";
    case Pane::PrivacyCategory:
      if (const auto* category = categoryOf(pane.category)) return category->title;
      return "Privacy & Security";
  }
  return "System Settings";
}

}  // namespace macsim::settings
