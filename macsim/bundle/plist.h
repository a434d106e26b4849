// Property lists in their XML form, decoded into plain values: what launchd, Launch Services,
// codesign and the update framework read from bundles and from the system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace macsim::bundle {

// What any reader of ours takes from one property list file.
inline constexpr std::size_t maxPlistBytes = 1u << 20;

struct PlistValue {
  enum class Type { String, Integer, Real, Boolean, Date, Data, Array, Dict };
  Type type = Type::String;
  std::string text;  // String, Date, Data (as written)
  std::int64_t integer = 0;
  double real = 0;
  bool boolean = false;
  std::vector<PlistValue> items;  // Array; Dict values, in the order of `keys`
  std::vector<std::string> keys;  // Dict

  // The value under `key` of a Dict; null when absent or when this is no Dict.
  const PlistValue* find(std::string_view key) const;
};

// The top-level value of an XML property list. A repeated key of a dictionary keeps its last
// value. A failure says what is wrong in words of the format only, never with text taken from
// the file: the file may be one the requester could not read.
foundation::Result<PlistValue> parsePlist(std::string_view xml);

// The string under `key` of the dictionary `dict`; absent when missing, of another type, or
// `dict` is no dictionary.
std::optional<std::string> stringValue(const PlistValue& dict, std::string_view key);

// parsePlist of the file at `path` (links followed, at most maxPlistBytes); fails when it
// cannot be read or parsed.
foundation::Result<PlistValue> readPlist(const std::string& path);

}  // namespace macsim::bundle
