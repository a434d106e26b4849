// The one script the simulated Mac's scripting stand-in runs:
//   do shell script "COMMAND" with prompt "PROMPT" with administrator privileges
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace macsim::authorization {

inline constexpr int syntaxErrorNumber = -2741;
inline constexpr int canceledNumber = -128;
// The scripting system's number for errors without one of their own.
inline constexpr int generalErrorNumber = -2700;

struct Statement {
  std::string command;
  std::string prompt;
};

// What a failed script reports, as the scripting system's error dictionary holds it.
struct ScriptError {
  int number = generalErrorNumber;
  std::string message;
  bool syntax = false;  // the script did not compile; nothing ran
};

// The command line and the prompt of `script`, with the string literals' escapes (\" \\ \n \t
// \r) undone. White space around the statement is allowed; anything else that is not this
// statement is a syntax error (number -2741) described in `error`.
std::optional<Statement> parseStatement(std::string_view script, ScriptError& error);

// osascript's report of `error` on standard error, with its line feed:
// "0:LENGTH: execution error: MESSAGE (NUMBER)" ("syntax error" for one that did not compile),
// LENGTH being the script's length in characters.
std::string osascriptReport(std::string_view script, const ScriptError& error);

}  // namespace macsim::authorization
