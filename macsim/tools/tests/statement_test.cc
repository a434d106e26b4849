#include "macsim/tools/authorization/statement.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

namespace macsim::authorization {
namespace {

// How the application puts a text inside a script string: backslashes doubled, then quotes.
std::string scriptString(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out;
}

std::string script(const std::string& command, const std::string& prompt) {
  return "do shell script \"" + scriptString(command) + "\" with prompt \"" +
         scriptString(prompt) + "\" with administrator privileges";
}

TEST(Statement, GivesBackWhatTheApplicationQuoted) {
  static const struct {
    const char* command;
    const char* prompt;
  } cases[] = {
      {"'/usr/local/bin/vesprin-server' 'pause'", "Vesprin Server needs your password to pause."},
      {"'it'\\''s' '' '$HOME `id`'", "a \"quoted\" prompt"},
      {"printf '%s\\n' \"x\" \\\" \\\\", "back\\slash \\\" both"},
      {"line one\nline two\ttab", "Grüße – “typographic” ‘quotes’ …"},
      {"", ""},
  };
  for (const auto& c : cases) {
    ScriptError error;
    const auto statement = parseStatement(script(c.command, c.prompt), error);
    ASSERT_TRUE(statement) << c.command << ": " << error.message;
    EXPECT_EQ(statement->command, c.command);
    EXPECT_EQ(statement->prompt, c.prompt);
  }
}

TEST(Statement, LiteralEscapesAndSurroundingSpace) {
  ScriptError error;
  const auto statement = parseStatement(
      "\n  do shell script \"a\\nb\\tc\\rd\\\\e\\\"f\"  with prompt\t\"p\" with administrator "
      "privileges\n",
      error);
  ASSERT_TRUE(statement) << error.message;
  EXPECT_EQ(statement->command, "a\nb\tc\rd\\e\"f");
  EXPECT_EQ(statement->prompt, "p");
}

TEST(Statement, EverythingElseIsASyntaxError) {
  static const char* const scripts[] = {
      "",
      "tell application \"Finder\" to quit",
      "do shell script \"ls\"",
      "do shell script \"ls\" with prompt \"p\"",
      "do shell script \"ls\" with administrator privileges",
      "do shell script \"ls\" with prompt \"p\" with administrator privileges and more",
      "do shell script \"ls\" with prompt \"p\" with administrator privileges\ndo shell script \"x\"",
      "do shell script \"unterminated with prompt \"p\" with administrator privileges",
      "do shell script \"ls\" with prompt \"unterminated",
      "do shell script \"trailing backslash\\",
      "do shell script \"bad \\q escape\" with prompt \"p\" with administrator privileges",
      "doshell script \"ls\" with prompt \"p\" with administrator privileges",
      "do shell script ls with prompt \"p\" with administrator privileges",
      "do shell script \"ls\" with prompts \"p\" with administrator privileges",
  };
  for (const char* text : scripts) {
    ScriptError error;
    EXPECT_FALSE(parseStatement(text, error)) << text;
    EXPECT_EQ(error.number, -2741) << text;
    EXPECT_TRUE(error.syntax) << text;
    EXPECT_FALSE(error.message.empty()) << text;
  }
  ScriptError error;
  parseStatement("do shell script \"never closed", error);
  EXPECT_EQ(error.message, "Expected “\"” but found end of script.");
}

// The application reads osascript's report with this expression, taking the message and the
// number; the report must give back exactly what the error held.
TEST(Statement, ReportReadsBackAsTheApplicationParsesIt) {
  static const ScriptError errors[] = {
      {-128, "User canceled.", false},
      {3, "first line\nsecond (line) (with parentheses)", false},
      {1, "Grüße", false},
  };
  const std::string text = "do shell script \"é\" with prompt \"p\" with administrator privileges";
  for (const auto& error : errors) {
    const std::string report = osascriptReport(text, error);
    EXPECT_EQ(report.rfind("0:65: execution error: ", 0), 0u) << report;
    EXPECT_EQ(report.back(), '\n');
    std::string message, number;
    const std::string trimmed = report.substr(0, report.size() - 1);
    ASSERT_TRUE(RE2::PartialMatch(trimmed, R"(execution error: ([\s\S]*) \((-?\d+)\)$)", &message,
                                  &number))
        << report;
    EXPECT_EQ(message, error.message);
    EXPECT_EQ(number, std::to_string(error.number));
  }
  EXPECT_EQ(osascriptReport("x", {-2741, "Expected “do” but found “x”.", true}),
            "0:1: syntax error: Expected “do” but found “x”. (-2741)\n");
}

}  // namespace
}  // namespace macsim::authorization
