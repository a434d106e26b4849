// The system's version from SystemVersion.plist, where macOS keeps it (the simulated Mac writes
// the version it was created with there).
#pragma once

#include <string>
#include <string_view>

#include "menubar-app/platform/os_version.h"

namespace platform {

inline constexpr const char* systemVersionPlist = "/System/Library/CoreServices/SystemVersion.plist";

class SystemVersionPlistOsVersion : public OsVersion {
 public:
  explicit SystemVersionPlistOsVersion(std::string file = systemVersionPlist) : file_(std::move(file)) {}
  OperatingSystemVersion operatingSystemVersion() override;

 private:
  std::string file_;
};

// "MAJOR[.MINOR[.PATCH]]" as a version, every part decimal digits; 0.0.0 for anything else.
OperatingSystemVersion parseProductVersion(std::string_view text);

}  // namespace platform
