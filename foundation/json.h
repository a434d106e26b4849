// JSON as the daemons write and read it: compact objects, keys in ascending order, UTF-8,
// "/" written as "\/", and decoding that never throws.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace foundation {

using Json = nlohmann::json;

// Compact text of `value` with keys ascending and every "/" as "\/"; absent when a string in
// it is not valid UTF-8.
std::optional<std::string> compactJSON(const Json& value);

// compactJSON followed by one line feed.
std::optional<std::string> jsonLine(const Json& value);

// The object in `text`, or absent when `text` is not JSON or its top level is no object.
std::optional<Json> parseObject(std::string_view text);

// The string member `key` of `object`; absent when missing or of another type.
std::optional<std::string> stringMember(const Json& object, std::string_view key);

// The boolean member `key` of `object`; absent when missing or of another type.
std::optional<bool> boolMember(const Json& object, std::string_view key);

}  // namespace foundation
