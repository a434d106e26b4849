// The version of the operating system the application runs on.
#pragma once

namespace platform {

struct OperatingSystemVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  bool operator==(const OperatingSystemVersion&) const = default;
};

// True when `version` is `major`.`minor`.`patch` or later (the platform's version test).
constexpr bool isAtLeast(const OperatingSystemVersion& version, int major, int minor, int patch) {
  if (version.major != major) return version.major > major;
  if (version.minor != minor) return version.minor > minor;
  return version.patch >= patch;
}

class OsVersion {
 public:
  virtual ~OsVersion() = default;

  // The running system's version, asked afresh on every call; parts the system does not give
  // are 0 ("27.3" is 27.3.0). A system whose version cannot be read reports 0.0.0, which is
  // earlier than every release.
  virtual OperatingSystemVersion operatingSystemVersion() = 0;
};

}  // namespace platform
