#include "macsim/bundle/plist.h"

#include <pugixml.hpp>

#include <cerrno>
#include <cstdlib>

#include "foundation/file_io.h"

namespace macsim::bundle {

namespace {

constexpr int maxDepth = 64;

std::optional<std::int64_t> decimal(std::string_view text) {
  std::string copy(text);
  // Surrounding white space is allowed in <integer>, nothing else.
  const auto first = copy.find_first_not_of(" \t\r\n");
  const auto last = copy.find_last_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  copy = copy.substr(first, last - first + 1);
  if (copy.empty() || copy.find_first_not_of("+-0123456789") != std::string::npos) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(copy.c_str(), &end, 10);
  if (errno != 0 || end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

foundation::Status convert(const pugi::xml_node& node, int depth, PlistValue& out) {
  using foundation::fail;
  if (depth > maxDepth) {
    return fail("property list nested too deeply");
  }
  const std::string_view name = node.name();
  if (name == "string" || name == "date" || name == "data") {
    out.type = name == "string" ? PlistValue::Type::String
               : name == "date" ? PlistValue::Type::Date
                                : PlistValue::Type::Data;
    out.text = node.child_value();
    return {};
  }
  if (name == "integer") {
    const auto value = decimal(node.child_value());
    if (!value) {
      return fail("an <integer> that is no decimal number");
    }
    out.type = PlistValue::Type::Integer;
    out.integer = *value;
    return {};
  }
  if (name == "real") {
    const std::string text = node.child_value();
    char* end = nullptr;
    out.real = std::strtod(text.c_str(), &end);
    if (text.empty() || end == text.c_str()) {
      return fail("a <real> that is no number");
    }
    out.type = PlistValue::Type::Real;
    return {};
  }
  if (name == "true" || name == "false") {
    out.type = PlistValue::Type::Boolean;
    out.boolean = name == "true";
    return {};
  }
  if (name == "array") {
    out.type = PlistValue::Type::Array;
    for (const auto& child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      PlistValue item;
      if (auto converted = convert(child, depth + 1, item); !converted) return converted;
      out.items.push_back(std::move(item));
    }
    return {};
  }
  if (name == "dict") {
    out.type = PlistValue::Type::Dict;
    std::optional<std::string> key;
    for (const auto& child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      if (!key) {
        if (std::string_view(child.name()) != "key") {
          return fail("a <dict> holds a value where a <key> belongs");
        }
        key = child.child_value();
        continue;
      }
      PlistValue item;
      if (auto converted = convert(child, depth + 1, item); !converted) return converted;
      // A repeated key: the later value wins, as property list readers do.
      bool replaced = false;
      for (std::size_t i = 0; i < out.keys.size(); ++i) {
        if (out.keys[i] == *key) {
          out.items[i] = std::move(item);
          replaced = true;
          break;
        }
      }
      if (!replaced) {
        out.keys.push_back(*key);
        out.items.push_back(std::move(item));
      }
      key.reset();
    }
    if (key) {
      return fail("a <key> in a <dict> has no value");
    }
    return {};
  }
  return fail("an element that is no property list value");
}

}  // namespace

const PlistValue* PlistValue::find(std::string_view key) const {
  if (type != Type::Dict) return nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return &items[i];
  return nullptr;
}

foundation::Result<PlistValue> parsePlist(std::string_view xml) {
  using foundation::fail;
  pugi::xml_document document;
  const auto parsed = document.load_buffer(xml.data(), xml.size(), pugi::parse_default);
  // pugixml's own description names no content, only the kind of fault.
  if (!parsed) return fail(std::string("not a property list: ") + parsed.description());
  const auto root = document.document_element();
  if (std::string_view(root.name()) != "plist") return fail("not a property list: no <plist> element");
  pugi::xml_node top;
  for (const auto& child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    if (top) return fail("<plist> holds more than one value");
    top = child;
  }
  if (!top) return fail("<plist> is empty");
  PlistValue value;
  if (auto converted = convert(top, 0, value); !converted) return fail(converted.error());
  return value;
}

std::optional<std::string> stringValue(const PlistValue& dict, std::string_view key) {
  const PlistValue* value = dict.find(key);
  if (value == nullptr || value->type != PlistValue::Type::String) return std::nullopt;
  return value->text;
}

foundation::Result<PlistValue> readPlist(const std::string& path) {
  const auto text = foundation::readFileFollowing(path, maxPlistBytes);
  if (!text) return foundation::fail("cannot read " + path);
  return parsePlist(*text);
}

}  // namespace macsim::bundle
