#include "macsim/tools/codesign/requirement.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>

#include "foundation/errors.h"
#include "foundation/file_io.h"

namespace macsim::codesign {

using foundation::fail;
using foundation::Result;

namespace {

constexpr std::size_t maxRequirementSize = 64u << 10;
constexpr int maxRequirementDepth = 32;

// Tokens of the requirement language: words, quoted strings, and the marks = [ ] ( ).
struct Token {
  enum Kind { Word, String, Mark } kind;
  std::string text;
};

bool wordCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}

Result<std::vector<Token>> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (text.substr(i, 2) == "/*") {
      const auto end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return fail("unterminated comment");
      i = end + 2;
    } else if (c == '"') {
      std::string value;
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i++]);
      }
      if (i >= text.size()) return fail("unterminated string");
      ++i;
      tokens.push_back({Token::String, value});
    } else if (c == '=' || c == '[' || c == ']' || c == '(' || c == ')') {
      tokens.push_back({Token::Mark, std::string(1, c)});
      ++i;
    } else if (wordCharacter(c)) {
      const std::size_t start = i;
      while (i < text.size() && wordCharacter(text[i])) ++i;
      tokens.push_back({Token::Word, std::string(text.substr(start, i - start))});
    } else {
      return fail(std::string("unexpected character '") + c + "'");
    }
  }
  return tokens;
}

class RequirementParser {
 public:
  explicit RequirementParser(const std::vector<Token>& tokens) : tokens_(tokens) {}

  Result<Requirement> parse() {
    if (tokens_.empty()) return fail("empty requirement");
    auto requirement = expression(0);
    if (!requirement) return requirement;
    if (i_ != tokens_.size()) return unexpected();
    return requirement;
  }

 private:
  // expression: term { "or" term }; term: factor { "and" factor }.
  Result<Requirement> expression(int depth) { return chain(depth, "or", Requirement::Kind::Or); }

  Result<Requirement> chain(int depth, const char* joiner, Requirement::Kind kind) {
    const bool disjunction = kind == Requirement::Kind::Or;
    auto first = disjunction ? chain(depth, "and", Requirement::Kind::And) : factor(depth);
    if (!first || !atWord(joiner)) return first;
    Requirement joined{kind, {}, {std::move(*first)}};
    while (word(joiner)) {
      auto next = disjunction ? chain(depth, "and", Requirement::Kind::And) : factor(depth);
      if (!next) return next;
      joined.operands.push_back(std::move(*next));
    }
    return joined;
  }

  Result<Requirement> factor(int depth) {
    if (mark("(")) {
      if (depth >= maxRequirementDepth) return fail("requirement nested too deeply");
      auto inner = expression(depth + 1);
      if (!inner) return inner;
      if (!mark(")")) return unexpected();
      return inner;
    }
    if (word("anchor")) {
      if (!word("apple")) return unexpected();
      return Requirement{word("generic") ? Requirement::Kind::AnchorAppleGeneric
                                         : Requirement::Kind::AnchorApple, {}, {}};
    }
    if (word("identifier")) {
      mark("=");
      const auto text = value();
      if (!text) return unexpected();
      return Requirement{Requirement::Kind::Identifier, *text, {}};
    }
    if (word("certificate")) {
      if (!word("leaf") || !mark("[") || !word("subject.OU") || !mark("]") || !mark("="))
        return unexpected();
      const auto text = value();
      if (!text) return unexpected();
      return Requirement{Requirement::Kind::Team, *text, {}};
    }
    return unexpected();
  }

  bool atWord(std::string_view expected) const {
    return i_ < tokens_.size() && tokens_[i_].kind == Token::Word && tokens_[i_].text == expected;
  }
  bool word(std::string_view expected) {
    if (!atWord(expected)) return false;
    ++i_;
    return true;
  }
  bool mark(std::string_view expected) {
    if (i_ >= tokens_.size() || tokens_[i_].kind != Token::Mark || tokens_[i_].text != expected)
      return false;
    ++i_;
    return true;
  }
  std::optional<std::string> value() {
    if (i_ >= tokens_.size() || tokens_[i_].kind == Token::Mark) return std::nullopt;
    return tokens_[i_++].text;
  }
  foundation::Failure unexpected() const {
    return fail(i_ < tokens_.size() ? "unexpected \"" + tokens_[i_].text + "\""
                                    : std::string("incomplete requirement"));
  }

  const std::vector<Token>& tokens_;
  std::size_t i_ = 0;
};

}  // namespace

Result<Requirement> parseRequirement(std::string_view text) {
  const auto tokens = tokenize(text);
  if (!tokens) return fail(tokens.error());
  return RequirementParser(*tokens).parse();
}

Result<Requirement> requirementFromArgument(const std::string& argument) {
  const auto compiled = [](std::string_view source) -> Result<Requirement> {
    auto requirement = parseRequirement(source);
    if (!requirement)
      return fail("Requirement syntax error: " + requirement.error() +
                  "\ninvalid requirement specification");
    return requirement;
  };
  if (!argument.empty() && argument.front() == '=') return compiled(std::string_view(argument).substr(1));
  std::optional<std::string> source;
  if (argument == "-") {
    std::string input;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0 && input.size() <= maxRequirementSize)
      input.append(buffer, n);
    if (input.size() <= maxRequirementSize) source = std::move(input);
  } else {
    source = foundation::readFileFollowing(argument, maxRequirementSize);
  }
  if (!source)
    return fail(foundation::errnoMessage(argument == "-" ? "stdin" : argument) +
                "\ninvalid requirement specification");
  if (!source->empty() && static_cast<unsigned char>(source->front()) == 0xfa)
    return fail(argument + ": compiled requirements are not supported here" +
                "\ninvalid requirement specification");
  return compiled(*source);
}

bool satisfies(const Requirement& requirement, const CodeIdentity& identity,
               const std::vector<std::string>& anchorKeys) {
  switch (requirement.kind) {
    case Requirement::Kind::And:
      return std::all_of(requirement.operands.begin(), requirement.operands.end(),
                         [&](const Requirement& r) { return satisfies(r, identity, anchorKeys); });
    case Requirement::Kind::Or:
      return std::any_of(requirement.operands.begin(), requirement.operands.end(),
                         [&](const Requirement& r) { return satisfies(r, identity, anchorKeys); });
    case Requirement::Kind::AnchorApple: return false;
    case Requirement::Kind::AnchorAppleGeneric:
      return !identity.publicKey.empty() &&
             std::find(anchorKeys.begin(), anchorKeys.end(), identity.publicKey) != anchorKeys.end();
    case Requirement::Kind::Identifier: return identity.identifier == requirement.value;
    case Requirement::Kind::Team: return !identity.team.empty() && identity.team == requirement.value;
  }
  return false;
}

}  // namespace macsim::codesign
