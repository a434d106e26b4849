#include "menubar-app/core/status.h"

#include <sys/stat.h>

#include "foundation/file_io.h"
#include "foundation/json.h"

namespace core {

namespace {

using foundation::Json;

// The status files are tiny; anything this large is no status file.
constexpr std::size_t maxStatusFileSize = 1u << 20;
constexpr std::size_t maxReleaseFileSize = 65535;

// One member of an object, decoded by the rules: `present` tells a missing or null member
// apart from one of the wrong type (which fails the whole record).
enum class Member { absent, present, wrongType };

Member member(const Json& object, const char* key, Json::value_t type, const Json*& found) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Member::absent;
  if (it->type() != type) return Member::wrongType;
  found = &*it;
  return Member::present;
}

bool requiredBool(const Json& object, const char* key, bool& out) {
  const Json* value = nullptr;
  if (member(object, key, Json::value_t::boolean, value) != Member::present) return false;
  out = value->get<bool>();
  return true;
}

bool requiredString(const Json& object, const char* key, std::string& out) {
  const Json* value = nullptr;
  if (member(object, key, Json::value_t::string, value) != Member::present) return false;
  out = value->get<std::string>();
  return true;
}

bool optionalString(const Json& object, const char* key, std::optional<std::string>& out) {
  const Json* value = nullptr;
  switch (member(object, key, Json::value_t::string, value)) {
    case Member::absent: out.reset(); return true;
    case Member::present: out = value->get<std::string>(); return true;
    case Member::wrongType: return false;
  }
  return false;
}

bool optionalBool(const Json& object, const char* key, std::optional<bool>& out) {
  const Json* value = nullptr;
  switch (member(object, key, Json::value_t::boolean, value)) {
    case Member::absent: out.reset(); return true;
    case Member::present: out = value->get<bool>(); return true;
    case Member::wrongType: return false;
  }
  return false;
}

// An optional nested object: absent when missing or null; present only when it decodes whole.
template <typename T, typename Decode>
bool optionalObject(const Json& object, const char* key, std::optional<T>& out, Decode decode) {
  const Json* value = nullptr;
  switch (member(object, key, Json::value_t::object, value)) {
    case Member::absent: out.reset(); return true;
    case Member::wrongType: return false;
    case Member::present: {
      T record;
      if (!decode(*value, record)) return false;
      out = std::move(record);
      return true;
    }
  }
  return false;
}

bool decodeUpdate(const Json& object, UpdateStatus& out) {
  return requiredString(object, "state", out.state) && optionalString(object, "available", out.available);
}

bool decodeControls(const Json& object, OwnerControls& out) {
  return requiredBool(object, "gui", out.gui) && requiredBool(object, "screen", out.screen);
}

bool decodeQualification(const Json& object, Qualification& out) {
  return requiredBool(object, "qualified", out.qualified) && optionalString(object, "reason", out.reason);
}

}  // namespace

std::optional<ServerStatus> decodeServerStatus(std::string_view text) {
  const auto object = foundation::parseObject(text);
  if (!object) return std::nullopt;
  ServerStatus status;
  const bool ok = requiredBool(*object, "paired", status.paired) &&
                  requiredString(*object, "state", status.state) &&
                  requiredBool(*object, "paused", status.paused) &&
                  optionalString(*object, "version", status.version) &&
                  optionalObject(*object, "update", status.update, decodeUpdate) &&
                  optionalObject(*object, "ownerControls", status.ownerControls, decodeControls) &&
                  optionalObject(*object, "qualification", status.qualification, decodeQualification) &&
                  optionalBool(*object, "fullDiskAccess", status.fullDiskAccess) &&
                  requiredString(*object, "updatedAt", status.updatedAt);
  if (!ok) return std::nullopt;
  return status;
}

std::optional<HelperStatus> decodeHelperStatus(std::string_view text) {
  const auto object = foundation::parseObject(text);
  if (!object) return std::nullopt;
  HelperStatus status;
  if (!requiredBool(*object, "fullDiskAccess", status.fullDiskAccess)) return std::nullopt;
  return status;
}

std::optional<ReleaseInfo> decodeReleaseInfo(std::string_view text) {
  const auto object = foundation::parseObject(text);
  if (!object) return std::nullopt;
  ReleaseInfo release;
  if (!optionalString(*object, "defaultOrigin", release.defaultOrigin) ||
      !optionalString(*object, "channel", release.channel))
    return std::nullopt;
  return release;
}

bool autoCheckFailed(std::string_view text) {
  const auto object = foundation::parseObject(text);
  if (!object) return false;
  const auto ok = foundation::boolMember(*object, "ok");
  return ok.has_value() && !*ok;
}

std::optional<ServerStatus> readStatus(const AppPaths& paths) {
  const auto text = foundation::readFileFollowing(paths.statusFile, maxStatusFileSize);
  if (!text) return std::nullopt;
  return decodeServerStatus(*text);
}

bool isPaused(const AppPaths& paths) {
  // Follows a link, as a file-existence test does: a dangling link is no flag.
  struct stat st;
  return ::stat(paths.pausedFile.c_str(), &st) == 0;
}

std::optional<ReleaseInfo> bundleRelease(const AppPaths& paths) {
  for (const auto* file : {&paths.bundleReleaseFile, &paths.releaseFile}) {
    const auto text = foundation::readFileFollowing(*file, maxReleaseFileSize);
    if (!text) continue;
    if (auto release = decodeReleaseInfo(*text)) return release;
  }
  return std::nullopt;
}

bool lastAutoCheckFailed(const AppPaths& paths) {
  const auto text = foundation::readFileFollowing(paths.autoQualifyFile, maxStatusFileSize);
  return text && autoCheckFailed(*text);
}

std::optional<HelperStatus> readHelperStatus(const AppPaths& paths) {
  const auto text = foundation::readFileFollowing(paths.helperStatusFile, maxStatusFileSize);
  if (!text) return std::nullopt;
  return decodeHelperStatus(*text);
}

std::string label(const std::optional<ServerStatus>& status, StatusSources& sources) {
  if (sources.supervisorState() != platform::RegistrationState::enabled)
    return "Vesprin Server needs your OK to run";
  if (!status) return "Starting Vesprin Server\u2026";
  if (!status->paired) return "This Mac is not paired";
  if (sources.paused()) return "Paused: Computers on this Mac are not offered";
  if (status->state == "checking") return "Checking that sessions on this Mac are isolated (about a minute)\u2026";
  if (status->state == "online") return "Online: this Mac can run your sphere Computers";
  return "Status: " + status->state;
}

}  // namespace core
