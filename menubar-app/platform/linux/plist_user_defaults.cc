#include "menubar-app/platform/linux/plist_user_defaults.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <sstream>

#include <pugixml.hpp>

#include "foundation/file_io.h"
#include "foundation/text.h"

namespace platform {

namespace {

constexpr std::size_t maxFileSize = 4u << 20;

// What an XML property list can hold as text: valid UTF-8 without control characters other
// than tab and line breaks.
bool storable(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return false;
  }
  return foundation::repairUTF8(text) == text;
}

const char* const header =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// The domain's top-level dictionary; absent when the file is not a property list holding one.
// A missing file is an empty domain.
bool load(const std::string& file, pugi::xml_document& document, bool& missing) {
  struct stat st;
  missing = ::stat(file.c_str(), &st) != 0 && errno == ENOENT;
  if (missing) return true;
  const auto text = foundation::readFileFollowing(file, maxFileSize);
  if (!text) return false;
  if (!document.load_buffer(text->data(), text->size(), pugi::parse_default, pugi::encoding_utf8)) return false;
  const auto plist = document.child("plist");
  return plist && plist.child("dict");
}

// The value element that follows <key>KEY</key> in `dict`.
pugi::xml_node valueOf(pugi::xml_node dict, const std::string& key) {
  for (auto node = dict.child("key"); node; node = node.next_sibling("key"))
    if (key == node.text().get()) return node.next_sibling();
  return {};
}

// Rewrites the domain with `key` set by `fill` (which fills a fresh value element), keeping
// every other entry, through a temporary file renamed into place.
foundation::Status store(const std::string& file, const std::string& key,
                         const std::function<void(pugi::xml_node dict)>& fill) {
  if (!storable(key)) return foundation::fail("The key cannot be stored in a property list.");
  pugi::xml_document document;
  bool missing = false;
  if (!load(file, document, missing))
    return foundation::fail("The preferences file " + file + " cannot be read as a property list.");
  if (missing) {
    auto plist = document.append_child("plist");
    plist.append_attribute("version") = "1.0";
    plist.append_child("dict");
  }
  auto dict = document.child("plist").child("dict");
  for (auto node = dict.child("key"); node;) {
    const auto next = node.next_sibling("key");
    if (key == node.text().get()) {
      const auto value = node.next_sibling();
      if (value && std::string(value.name()) != "key") dict.remove_child(value);
      dict.remove_child(node);
    }
    node = next;
  }
  dict.append_child("key").text().set(key.c_str());
  fill(dict);

  std::ostringstream out;
  out << header;
  for (auto child = document.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element) child.print(out, "\t", pugi::format_default | pugi::format_no_declaration);

  // The folders as macOS has them: the user's own.
  const auto slash = file.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string preferences = file.substr(0, slash);
    const auto up = preferences.rfind('/');
    struct stat st;
    if (up != std::string::npos && up > 0 && ::stat(preferences.substr(0, up).c_str(), &st) != 0)
      ::mkdir(preferences.substr(0, up).c_str(), 0700);
    if (::stat(preferences.c_str(), &st) != 0) ::mkdir(preferences.c_str(), 0700);
  }
  if (!foundation::writeAtomically(out.str(), file, 0600))
    return foundation::fail("The preferences file " + file + " cannot be written.");
  return {};
}

}  // namespace

PlistUserDefaults::PlistUserDefaults(std::string file) : file_(std::move(file)) {}

std::string PlistUserDefaults::fileForDomain(const std::string& domain) {
  std::string home;
  if (const char* value = std::getenv("HOME"); value != nullptr && *value == '/') {
    home = value;
  } else if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    home = entry->pw_dir;
  }
  return home + "/Library/Preferences/" + domain + ".plist";
}

std::optional<bool> PlistUserDefaults::boolean(const std::string& key) {
  pugi::xml_document document;
  bool missing = false;
  if (!load(file_, document, missing) || missing) return std::nullopt;
  const auto value = valueOf(document.child("plist").child("dict"), key);
  const std::string name = value ? value.name() : "";
  if (name == "true") return true;
  if (name == "false") return false;
  return std::nullopt;
}

std::optional<std::vector<std::string>> PlistUserDefaults::strings(const std::string& key) {
  pugi::xml_document document;
  bool missing = false;
  if (!load(file_, document, missing) || missing) return std::nullopt;
  const auto value = valueOf(document.child("plist").child("dict"), key);
  if (!value || std::string(value.name()) != "array") return std::nullopt;
  std::vector<std::string> out;
  for (auto element = value.first_child(); element; element = element.next_sibling()) {
    if (element.type() != pugi::node_element) continue;
    if (std::string(element.name()) != "string") return std::nullopt;
    out.push_back(element.text().get());
  }
  return out;
}

foundation::Status PlistUserDefaults::setBoolean(const std::string& key, bool value) {
  return store(file_, key, [value](pugi::xml_node dict) { dict.append_child(value ? "true" : "false"); });
}

foundation::Status PlistUserDefaults::setStrings(const std::string& key, const std::vector<std::string>& value) {
  for (const auto& element : value)
    if (!storable(element)) return foundation::fail("A value cannot be stored in a property list.");
  return store(file_, key, [&value](pugi::xml_node dict) {
    auto array = dict.append_child("array");
    for (const auto& element : value) array.append_child("string").text().set(element.c_str());
  });
}

}  // namespace platform
