// Small text helpers shared by the programs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace foundation {

// `bytes` as valid UTF-8: each invalid sequence (maximal subpart) becomes U+FFFD.
std::string repairUTF8(std::string_view bytes);

// `text` without spaces, tabs, carriage returns, line feeds, vertical tabs and form feeds at
// either end.
std::string_view trimWhitespace(std::string_view text);

// The pieces of `text` between runs of that same white space; no empty pieces.
std::vector<std::string_view> splitWhitespace(std::string_view text);

// The pieces of `text` between `separator` bytes, dropping empty ones.
std::vector<std::string_view> splitNonEmpty(std::string_view text, char separator);

// The last `count` characters (code points) of valid UTF-8 `text`; all of it when shorter.
std::string_view lastCharacters(std::string_view text, std::size_t count);

}  // namespace foundation
