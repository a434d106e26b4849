// Payload installation: the bundle is copied into a root-only staging area, checked against
// the expected build and the supervisor's own signing team, then installed by its script.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.h"
#include "payload-contract/payload_contract.h"
#include "supervisor/context.h"

namespace supervisor {

// The release file's limit; installed.json, which records a release, is held to it too.
inline constexpr std::size_t jsonFileMaxSize = payload::releaseFileMaxSize;
inline constexpr std::size_t signatureDetailLength = 400;

// The JSON object in the regular file at `path` (never through a link, at most jsonFileMaxSize
// bytes); with `requireRoot` also owned by root and writable by nobody else.
std::optional<foundation::Json> readJSON(const std::string& path, bool requireRoot);

// version + "+" + build of a release record whose two fields are valid strings.
std::optional<std::string> buildKey(const std::optional<foundation::Json>& record);

// The team identifier in the output of codesign -dv: the first "TeamIdentifier=" line, when
// its value is ten upper-case letters or digits.
std::optional<std::string> teamIdentifierFromOutput(std::string_view output);

// The team identifier of the signed program at `path`, read with codesign.
std::optional<std::string> teamIdentifier(const Context& context, const std::string& path);

// The designated requirement the staged bundle must satisfy for `team`, as the one argument
// codesign -R takes for requirement text ("=" first).
std::string requirementText(const std::string& team);

// The bytes of installed.json for `key` written at `when`; absent when the key has no "+" or
// cannot be serialised.
std::optional<std::string> installedRecord(const std::string& key, std::time_t when);

// Installs the payload of the bundle at `from`, which must still carry build key `expecting`.
// True when installed and recorded; every way out removes the staging area.
bool install(const Context& context, const std::string& from, const std::string& expecting);

}  // namespace supervisor
