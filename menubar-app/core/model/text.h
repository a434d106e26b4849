// Text rules of the platform's string handling that the application relies on.
#pragma once

#include <string_view>

namespace core {

// `text` without white space and line breaks at either end, as the platform's
// whitespace-and-newlines set has them: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000. Bytes that are no valid UTF-8 are never trimmed.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

}  // namespace core
