// The user-defaults domain as an XML property list, where macOS keeps it:
// ~/Library/Preferences/<bundle identifier>.plist.
#pragma once

#include <string>

#include "menubar-app/platform/user_defaults.h"

namespace platform {

class PlistUserDefaults : public UserDefaults {
 public:
  // The domain's file: `file` itself (tests), or the one under the user's home.
  explicit PlistUserDefaults(std::string file);
  static std::string fileForDomain(const std::string& domain);

  std::optional<bool> boolean(const std::string& key) override;
  std::optional<std::vector<std::string>> strings(const std::string& key) override;
  foundation::Status setBoolean(const std::string& key, bool value) override;
  foundation::Status setStrings(const std::string& key, const std::vector<std::string>& value) override;

 private:
  std::string file_;
};

}  // namespace platform
