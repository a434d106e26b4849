// Root shell commands behind the system's administrator authentication: how arguments become
// one /bin/sh command line, how that line and a prompt become the one-line script, the runs on
// the calling thread, and how every result folds into one outcome. The run in the background
// is in pairing/privileged_background.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "menubar-app/platform/script_execution.h"

namespace Pairing {

// Absent: done. Empty: the user cancelled the authentication. Anything else: a failure for the user.
using Outcome = std::optional<std::string>;

inline constexpr const char* commandFailedText = "The command failed.";
inline constexpr const char* launchFailedText = "Could not run the command.";
// A script the system could not even make into a script object: nothing ran.
inline constexpr const char* notPreparedText = "Could not prepare the command.";

// One text as one /bin/sh word: every ' becomes '\'' and the whole is put between single quotes.
std::string singleQuoted(std::string_view text);

// `serverCommand` followed by `arguments`, each a quoted word, joined by single spaces.
std::string commandLine(std::string_view serverCommand, const std::vector<std::string>& arguments);

// The inside of a script string literal: backslashes doubled, then each " preceded by one.
std::string scriptString(std::string_view text);

// do shell script "LINE" with prompt "PROMPT" with administrator privileges
std::string scriptText(std::string_view commandLine, std::string_view prompt);

// The outcome of an in-process run; `lastResort` stands for an error without a usable message.
Outcome outcomeOf(const platform::ScriptRun& run, std::string_view lastResort = commandFailedText);

// The outcome of an osascript child.
Outcome outcomeOf(const platform::OsascriptRun& run);

// The message of osascript's report on standard error ("…execution error: MESSAGE (NUMBER)"):
// the empty text for cancellation (-128), "The command failed." when nothing usable is left.
std::string osascriptFailure(std::string_view text);

// Runs `serverCommand` with `arguments` as root, in-process on the calling thread.
Outcome runPrivileged(platform::ScriptExecution& scripts, std::string_view serverCommand,
                      const std::vector<std::string>& arguments, std::string_view prompt);

// Runs a complete, already quoted shell command line as root, in-process on the calling thread.
Outcome runPrivilegedShell(platform::ScriptExecution& scripts, std::string_view commandLine, std::string_view prompt);

}  // namespace Pairing
