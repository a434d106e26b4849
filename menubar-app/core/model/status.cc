#include "menubar-app/core/model/status.h"

#include <sys/stat.h>

#include <simdjson.h>

#include <array>

#include "foundation/file_io.h"
#include "foundation/json.h"
#include "payload-contract/payload_contract.h"

namespace core {

namespace {

using foundation::Json;

// The status files are tiny; anything this large is no status file.
constexpr std::size_t maxStatusFileSize = 1u << 20;

// A member as the decoding rules see it, whichever parser produced it.
enum class Kind { missing, null, boolean, string, object, other };

// The fast parser's values.
struct FastValue {
  Kind kind = Kind::missing;
  simdjson::dom::element element;
  bool boolean() const { return element.get_bool().value_unsafe(); }
  std::string_view text() const { return element.get_string().value_unsafe(); }
  simdjson::dom::object object() const { return element.get_object().value_unsafe(); }
};

Kind kindOf(simdjson::dom::element element) {
  switch (element.type()) {
    case simdjson::dom::element_type::NULL_VALUE: return Kind::null;
    case simdjson::dom::element_type::BOOL: return Kind::boolean;
    case simdjson::dom::element_type::STRING: return Kind::string;
    case simdjson::dom::element_type::OBJECT: return Kind::object;
    default: return Kind::other;
  }
}

// The members named `keys`, in that order; of repeated names the last one counts, as in the
// DOM parser.
template <std::size_t N>
std::array<FastValue, N> members(simdjson::dom::object object, const std::array<std::string_view, N>& keys) {
  std::array<FastValue, N> found;
  for (const auto field : object) {
    for (std::size_t i = 0; i < N; ++i) {
      if (field.key != keys[i]) continue;
      found[i] = FastValue{kindOf(field.value), field.value};
      break;
    }
  }
  return found;
}

// The DOM parser's values.
struct DomValue {
  Kind kind = Kind::missing;
  const Json* json = nullptr;
  bool boolean() const { return json->get<bool>(); }
  std::string_view text() const { return json->get_ref<const std::string&>(); }
  const Json& object() const { return *json; }
};

template <std::size_t N>
std::array<DomValue, N> members(const Json& object, const std::array<std::string_view, N>& keys) {
  std::array<DomValue, N> found;
  for (std::size_t i = 0; i < N; ++i) {
    const auto it = object.find(keys[i]);
    if (it == object.end()) continue;
    const Kind kind = it->is_null()      ? Kind::null
                      : it->is_boolean() ? Kind::boolean
                      : it->is_string()  ? Kind::string
                      : it->is_object()  ? Kind::object
                                         : Kind::other;
    found[i] = DomValue{kind, &*it};
  }
  return found;
}

// The rules for one member. Required: present with its type. Optional: missing or null is
// absent, any other type fails the record.
template <typename Value>
bool requiredBool(const Value& value, bool& out) {
  if (value.kind != Kind::boolean) return false;
  out = value.boolean();
  return true;
}

template <typename Value>
bool requiredString(const Value& value, std::string& out) {
  if (value.kind != Kind::string) return false;
  out = value.text();
  return true;
}

template <typename Value>
bool optionalString(const Value& value, std::optional<std::string>& out) {
  if (value.kind == Kind::missing || value.kind == Kind::null) return true;
  if (value.kind != Kind::string) return false;
  out = value.text();
  return true;
}

template <typename Value>
bool optionalBool(const Value& value, std::optional<bool>& out) {
  if (value.kind == Kind::missing || value.kind == Kind::null) return true;
  if (value.kind != Kind::boolean) return false;
  out = value.boolean();
  return true;
}

// Each record once, over either parser's objects.
template <typename Object>
bool decode(const Object& object, UpdateStatus& out) {
  static constexpr std::array<std::string_view, 2> keys{"state", "available"};
  const auto m = members(object, keys);
  return requiredString(m[0], out.state) && optionalString(m[1], out.available);
}

template <typename Object>
bool decode(const Object& object, OwnerControls& out) {
  static constexpr std::array<std::string_view, 2> keys{"gui", "screen"};
  const auto m = members(object, keys);
  return requiredBool(m[0], out.gui) && requiredBool(m[1], out.screen);
}

template <typename Object>
bool decode(const Object& object, Qualification& out) {
  static constexpr std::array<std::string_view, 2> keys{"qualified", "reason"};
  const auto m = members(object, keys);
  return requiredBool(m[0], out.qualified) && optionalString(m[1], out.reason);
}

// An optional nested object is present only when it decodes whole.
template <typename Value, typename T>
bool optionalObject(const Value& value, std::optional<T>& out) {
  if (value.kind == Kind::missing || value.kind == Kind::null) return true;
  if (value.kind != Kind::object) return false;
  T record;
  if (!decode(value.object(), record)) return false;
  out = std::move(record);
  return true;
}

template <typename Object>
bool decode(const Object& object, ServerStatus& out) {
  static constexpr std::array<std::string_view, 9> keys{"paired",        "state",         "paused",
                                                        "version",       "update",        "ownerControls",
                                                        "qualification", "fullDiskAccess", "updatedAt"};
  const auto m = members(object, keys);
  return requiredBool(m[0], out.paired) && requiredString(m[1], out.state) && requiredBool(m[2], out.paused) &&
         optionalString(m[3], out.version) && optionalObject(m[4], out.update) &&
         optionalObject(m[5], out.ownerControls) && optionalObject(m[6], out.qualification) &&
         optionalBool(m[7], out.fullDiskAccess) && requiredString(m[8], out.updatedAt);
}

template <typename Object>
bool decode(const Object& object, HelperStatus& out) {
  static constexpr std::array<std::string_view, 1> keys{"fullDiskAccess"};
  return requiredBool(members(object, keys)[0], out.fullDiskAccess);
}

template <typename Object>
bool decode(const Object& object, ReleaseInfo& out) {
  static constexpr std::array<std::string_view, 2> keys{payload::defaultOriginKey, payload::channelKey};
  const auto m = members(object, keys);
  return optionalString(m[0], out.defaultOrigin) && optionalString(m[1], out.channel);
}

// The isolation-check result, read loosely: it never fails, it only fails to say false.
struct AutoCheck {
  bool failed = false;
};

template <typename Object>
bool decode(const Object& object, AutoCheck& out) {
  static constexpr std::array<std::string_view, 1> keys{"ok"};
  const auto ok = members(object, keys)[0];
  out.failed = ok.kind == Kind::boolean && !ok.boolean();
  return true;
}

// Above this a document's parser buffers are not kept for the next one.
constexpr std::size_t retainedDocumentSize = 64 * 1024;

// `text` as one JSON document whose top level is an object, decoded into a `Record`. The fast
// parser reads nearly every file; whatever it refuses is judged by the DOM parser the rest of
// the system reads these files with (which takes integers beyond 64 bits, deep nesting and a
// byte-order mark), so that a file means the same to every reader.
template <typename Record>
std::optional<Record> decodeDocument(std::string_view text, simdjson::dom::parser& parser) {
  Record record;
  simdjson::dom::element root;
  const bool parsed = !parser.parse(text.data(), text.size()).get(root);
  bool decoded = false;
  if (parsed) {
    simdjson::dom::object object;
    decoded = !root.get_object().get(object) && decode(object, record);
  }
  if (text.size() > retainedDocumentSize) parser = simdjson::dom::parser();
  if (!parsed) {
    const auto object = foundation::parseObject(text);
    decoded = object && decode(*object, record);
  }
  if (!decoded) return std::nullopt;
  return record;
}

template <typename Record>
std::optional<Record> decodeDocument(std::string_view text) {
  simdjson::dom::parser parser;
  return decodeDocument<Record>(text, parser);
}

}  // namespace

struct DecodeScratch::Parser {
  simdjson::dom::parser dom;
};

DecodeScratch::DecodeScratch() : parser_(std::make_unique<Parser>()) {}
DecodeScratch::~DecodeScratch() = default;

std::optional<ServerStatus> decodeServerStatus(std::string_view text) { return decodeDocument<ServerStatus>(text); }

std::optional<ServerStatus> decodeServerStatus(std::string_view text, DecodeScratch& scratch) {
  return decodeDocument<ServerStatus>(text, scratch.parser().dom);
}

std::optional<HelperStatus> decodeHelperStatus(std::string_view text) { return decodeDocument<HelperStatus>(text); }

std::optional<ReleaseInfo> decodeReleaseInfo(std::string_view text) { return decodeDocument<ReleaseInfo>(text); }

bool autoCheckFailed(std::string_view text) {
  const auto check = decodeDocument<AutoCheck>(text);
  return check && check->failed;
}

bool autoCheckFailed(std::string_view text, DecodeScratch& scratch) {
  const auto check = decodeDocument<AutoCheck>(text, scratch.parser().dom);
  return check && check->failed;
}

std::optional<ServerStatus> readStatus(const AppPaths& paths) {
  DecodeScratch scratch;
  return readStatus(paths, scratch);
}

std::optional<ServerStatus> readStatus(const AppPaths& paths, DecodeScratch& scratch) {
  const auto text = foundation::readFileFollowing(paths.statusFile, maxStatusFileSize);
  if (!text) return std::nullopt;
  return decodeServerStatus(*text, scratch);
}

bool isPaused(const AppPaths& paths) {
  // Follows a link, as a file-existence test does: a dangling link is no flag.
  struct stat st;
  return ::stat(paths.pausedFile.c_str(), &st) == 0;
}

std::optional<ReleaseInfo> bundleRelease(const AppPaths& paths) {
  for (const auto* file : {&paths.bundleReleaseFile, &paths.releaseFile}) {
    const auto text = foundation::readFileFollowing(*file, payload::releaseFileMaxSize);
    if (!text) continue;
    if (auto release = decodeReleaseInfo(*text)) return release;
  }
  return std::nullopt;
}

bool lastAutoCheckFailed(const AppPaths& paths) {
  DecodeScratch scratch;
  return lastAutoCheckFailed(paths, scratch);
}

bool lastAutoCheckFailed(const AppPaths& paths, DecodeScratch& scratch) {
  const auto text = foundation::readFileFollowing(paths.autoQualifyFile, maxStatusFileSize);
  return text && autoCheckFailed(*text, scratch);
}

std::optional<HelperStatus> readHelperStatus(const AppPaths& paths) {
  const auto text = foundation::readFileFollowing(paths.helperStatusFile, maxStatusFileSize);
  if (!text) return std::nullopt;
  return decodeHelperStatus(*text);
}

std::string label(const std::optional<ServerStatus>& status, StatusSources& sources) {
  std::string text;
  appendLabel(text, status, sources);
  return text;
}

void appendLabel(std::string& out, const std::optional<ServerStatus>& status, StatusSources& sources) {
  if (sources.supervisorState() != platform::RegistrationState::enabled) {
    out += "Vesprin Server needs your OK to run";
  } else if (!status) {
    out += "Starting Vesprin Server\u2026";
  } else if (!status->paired) {
    out += "This Mac is not paired";
  } else if (sources.paused()) {
    out += "Paused: Computers on this Mac are not offered";
  } else if (status->state == "checking") {
    out += "Checking that sessions on this Mac are isolated (about a minute)\u2026";
  } else if (status->state == "online") {
    out += "Online: this Mac can run your sphere Computers";
  } else {
    out += "Status: ";
    out += status->state;
  }
}

}  // namespace core
