#include "macsim/tools/authorization/statement.h"

namespace macsim::authorization {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Parser {
 public:
  explicit Parser(std::string_view script) : text_(script) {}

  std::optional<Statement> parse(ScriptError& error) {
    Statement statement;
    skipSpace();
    if (!keywords({"do", "shell", "script"}, error)) return std::nullopt;
    if (!string(statement.command, error)) return std::nullopt;
    if (!keywords({"with", "prompt"}, error)) return std::nullopt;
    if (!string(statement.prompt, error)) return std::nullopt;
    if (!keywords({"with", "administrator", "privileges"}, error)) return std::nullopt;
    if (position_ != text_.size()) return fail(error, "end of line", found());
    return statement;
  }

 private:
  void skipSpace() {
    while (position_ < text_.size() && isSpace(text_[position_])) ++position_;
  }

  std::string found() const {
    if (position_ >= text_.size()) return "end of script";
    std::size_t end = position_;
    if (text_[end] == '"') return "“\"”";
    while (end < text_.size() && !isSpace(text_[end]) && text_[end] != '"') ++end;
    return "“" + std::string(text_.substr(position_, end - position_)) + "”";
  }

  std::nullopt_t fail(ScriptError& error, const std::string& expected, const std::string& actual) {
    error.number = syntaxErrorNumber;
    error.syntax = true;
    error.message = "Expected " + expected + " but found " + actual + ".";
    return std::nullopt;
  }

  // Each word must stand alone: followed by white space, a quote or the end.
  bool keywords(std::initializer_list<std::string_view> words, ScriptError& error) {
    for (const auto word : words) {
      const auto rest = text_.substr(position_);
      const bool matches = rest.substr(0, word.size()) == word &&
                           (rest.size() == word.size() || isSpace(rest[word.size()]) ||
                            rest[word.size()] == '"');
      if (!matches) {
        fail(error, "“" + std::string(word) + "”", found());
        return false;
      }
      position_ += word.size();
      skipSpace();
    }
    return true;
  }

  bool string(std::string& value, ScriptError& error) {
    if (position_ >= text_.size() || text_[position_] != '"') {
      fail(error, "“\"”", found());
      return false;
    }
    ++position_;
    while (position_ < text_.size()) {
      const char c = text_[position_++];
      if (c == '"') {
        skipSpace();
        return true;
      }
      if (c != '\\') {
        value.push_back(c);
        continue;
      }
      if (position_ >= text_.size()) break;
      switch (const char escaped = text_[position_++]) {
        case '"': value.push_back('"'); break;
        case '\\': value.push_back('\\'); break;
        case 'n': value.push_back('\n'); break;
        case 't': value.push_back('\t'); break;
        case 'r': value.push_back('\r'); break;
        default:
          fail(error, "“\"”", "unknown token “\\" + std::string(1, escaped) + "”");
          return false;
      }
    }
    fail(error, "“\"”", "end of script");
    return false;
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace

std::optional<Statement> parseStatement(std::string_view script, ScriptError& error) {
  return Parser(script).parse(error);
}

std::string osascriptReport(std::string_view script, const ScriptError& error) {
  return "0:" + std::to_string(characters(script)) + ": " +
         (error.syntax ? "syntax error: " : "execution error: ") + error.message + " (" +
         std::to_string(error.number) + ")\n";
}

}  // namespace macsim::authorization
