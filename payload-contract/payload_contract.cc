#include "payload-contract/payload_contract.h"

#include <re2/re2.h>

namespace payload {

namespace {
const RE2& pattern(std::string_view text) {
  // One compiled pattern per rule for the life of the process.
  static const RE2 version{versionPattern};
  static const RE2 build{buildPattern};
  return text == versionPattern ? version : build;
}
}  // namespace

std::string join(std::string_view directory, std::string_view name) {
  std::string path(directory);
  path += '/';
  path += name;
  return path;
}

std::string bundleReleaseFile(std::string_view bundle) {
  return join(join(bundle, bundlePayloadPath), releaseFileName);
}

bool validVersion(std::string_view version) {
  return RE2::FullMatch(version, pattern(versionPattern));
}

bool validBuild(std::string_view build) {
  return RE2::FullMatch(build, pattern(buildPattern));
}

}  // namespace payload
