// The rules every way of pairing shares: which web origins are acceptable and how they are
// written, what a pairing code looks like, which URLs are pairing links, the default origin, the
// address of the page that hands out codes, and the pairing itself, which gives the code to the
// command-line tool on standard input through a private file, never on a command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "menubar-app/core/model/paths.h"
#include "menubar-app/core/model/status.h"
#include "menubar-app/pairing/model/privileged.h"
#include "menubar-app/platform/script_execution.h"

namespace Pairing {

// A pairing code: the prefix and 43 characters of the URL-safe base64 alphabet, letters
// case-sensitive. The simulated Mac's hosted service hands out codes of this form and its
// command-line tool takes only these: a test holds both to this one pattern.
inline constexpr std::string_view codePattern = "^vsp_mac_pair_[A-Za-z0-9_-]{43}$";

// The path and query of the service's page on which the user gets a pairing code.
inline constexpr std::string_view pairingPagePath = "/app?settings=vesprin-server";

// The service's own origin, for a release file that names none (a build setting).
std::string_view builtInDefaultOrigin();

inline constexpr const char* pairPrompt = "Vesprin Server needs your password to pair this Mac.";
inline constexpr const char* pairFailedText = "Pairing failed.";
inline constexpr const char* preparationFailedText = "Could not prepare the pairing code.";
inline constexpr std::string_view pairingFilePrefix = "vesprin-pair-";

// A recognized pairing link: a normalized origin and a valid pairing code.
struct Link {
  std::string origin;
  std::string code;
  bool operator==(const Link&) const = default;
};

// The origin written as scheme "://" host [":" port], or absent when `text` (trimmed) is no
// acceptable origin: https, or http to 127.0.0.1, localhost or ::1; no user, password, path
// (but "/"), query or fragment; the host lower-cased and of a-z, 0-9, ".", ":" and "-" only,
// an IPv6 address in brackets; a port kept in decimal (at most 65535), even the default one.
std::optional<std::string> normalizedOrigin(std::string_view text);

// The code without surrounding white space and line breaks, or absent when it is no pairing code.
std::optional<std::string> validCode(std::string_view text);

// The (origin, code) of a "vesprin-server://pair?origin=…&code=…" link, or absent when `url` is
// not a complete, valid pairing link. The first item of each name counts; others are ignored.
std::optional<Link> link(std::string_view url);

// The host of `origin` (without brackets, scheme and port), or the whole of `origin` when it has
// none: how the window names a server.
std::string displayHost(std::string_view origin);

// The release's defaultOrigin when it is an acceptable origin (normalized), else the built-in one.
std::string defaultOrigin(const std::optional<core::ReleaseInfo>& release);
// The same for the release record read now (bundleRelease()).
std::string defaultOrigin(const core::AppPaths& paths);

// The root command line of a pairing: the tool, "pair --origin ORIGIN", its standard input from
// `codeFile`; each variable part one shell word.
std::string pairCommandLine(std::string_view serverCommand, std::string_view origin, std::string_view codeFile);

// "vesprin-pair-" followed by `uuid`.
std::string pairingFileName(std::string_view uuid);

// A new random UUID (version 4) in canonical form: 32 upper-case hexadecimal digits in groups of
// 8-4-4-4-12. Absent when the system has no randomness to give.
std::optional<std::string> randomUUID();

// What pair() works with.
struct PairContext {
  platform::ScriptExecution& scripts;
  std::string temporaryDirectory;  // the user's own
  std::string serverCommand;
};

// Pairs the Mac with the account at `origin` (normalized) using `code` (valid): the code is
// written, with one line feed, to a new file of the user's alone (0600) in the temporary
// directory, the tool reads it as root from its standard input, and the file is removed again
// before this returns, whatever happened. Blocks until the authentication and the command are
// over. The outcome: absent when paired, empty when the user cancelled, else a text for the user.
Outcome pair(const PairContext& context, const std::string& origin, const std::string& code);

}  // namespace Pairing
