// What the three programs and the service payload agree on: the paths under appDirectory, the
// tool's path, the release file's keys and rules. The payload itself lies outside the
// programs; these names bind it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace payload {

inline constexpr std::string_view appDirectory = "/Library/Application Support/Vesprin Server";

// Names under appDirectory.
inline constexpr std::string_view releaseFileName = "release.json";
inline constexpr std::string_view installedFileName = "installed.json";
inline constexpr std::string_view statusFileName = "status.json";
inline constexpr std::string_view pausedFileName = "paused";
inline constexpr std::string_view autoQualifyResultName = "auto-qualify.json";
inline constexpr std::string_view helperStatusFileName = "helper-status.json";
inline constexpr std::string_view holdFileName = "hold";
inline constexpr std::string_view configFileName = "config.json";
inline constexpr std::string_view runtimeNode = "runtime/node";
inline constexpr std::string_view daemonScript = "cloud-runner/mac-supervisor-daemon.mjs";
inline constexpr std::string_view autoQualifyScript = "cloud-runner/mac-auto-qualify.mjs";
inline constexpr std::string_view spheresDirectoryName = "spheres";
inline constexpr std::string_view helperBundleName = "Vesprin Server Helper.app";

inline constexpr std::string_view helperQueueDirectory = "/private/var/run/vesprin-server/helper";
inline constexpr std::string_view toolPath = "/usr/local/bin/vesprin-server";

// Inside the application bundle.
inline constexpr std::string_view bundlePayloadPath = "Contents/Resources/payload";
inline constexpr std::string_view installScriptName = "install-payload.sh";

// The release file.
inline constexpr std::size_t releaseFileMaxSize = 65535;
inline constexpr std::string_view versionKey = "version";
inline constexpr std::string_view buildKeyName = "build";
inline constexpr std::string_view defaultOriginKey = "defaultOrigin";
inline constexpr std::string_view channelKey = "channel";
inline constexpr std::string_view versionPattern = R"(^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?$)";
inline constexpr std::string_view buildPattern = R"(^[0-9]{1,20}$)";

// `directory` + "/" + `name`: a name above under appDirectory (or under a test's stand-in for it).
std::string join(std::string_view directory, std::string_view name);

// The release file inside the payload of the application bundle at `bundle`.
std::string bundleReleaseFile(std::string_view bundle);

bool validVersion(std::string_view version);
bool validBuild(std::string_view build);

}  // namespace payload
