#include "macsim/updates/feed.h"

#include "foundation/json.h"
#include "macsim/updates/signature.h"
#include "macsim/updates/version.h"

namespace macsim::updates {

namespace {

using foundation::Json;

// Reads one item; the message names the member at fault.
class ItemReader {
 public:
  explicit ItemReader(const Json& object) : object_(object) {}

  std::optional<std::string> string(const char* key, bool required) {
    const auto it = object_.find(key);
    if (it == object_.end()) {
      if (required) error_ = std::string("\"") + key + "\" is missing";
      return std::nullopt;
    }
    if (!it->is_string()) {
      error_ = std::string("\"") + key + "\" must be a string";
      return std::nullopt;
    }
    return it->get<std::string>();
  }

  std::optional<std::string> version(const char* key, bool required) {
    auto text = string(key, required);
    if (text && !parseVersion(*text)) {
      error_ = std::string("\"") + key + "\" must be one to three numbers joined by periods";
      return std::nullopt;
    }
    return text;
  }

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  const Json& object_;
  std::string error_;
};

foundation::Result<AppcastItem> decodeItem(const Json& object) {
  if (!object.is_object()) return foundation::fail("not an object");
  ItemReader reader(object);
  AppcastItem item;
  const auto version = reader.version("version", true);
  if (reader.failed()) return foundation::fail(reader.error());
  const auto build = reader.version("build", true);
  if (reader.failed()) return foundation::fail(reader.error());
  item.version = *version;
  item.build = *build;

  item.channel = reader.string("channel", false);
  if (reader.failed()) return foundation::fail(reader.error());
  if (item.channel && item.channel->empty())
    return foundation::fail("\"channel\" must not be empty (leave it out for the default channel)");

  const auto url = reader.string("url", true);
  if (reader.failed()) return foundation::fail(reader.error());
  if (url->empty()) return foundation::fail("\"url\" must not be empty");
  item.url = *url;

  const auto length = object.find("length");
  if (length == object.end()) return foundation::fail("\"length\" is missing");
  if (!length->is_number_unsigned() || length->get<std::uint64_t>() == 0 ||
      length->get<std::uint64_t>() > maxArchiveBytes)
    return foundation::fail("\"length\" must be a whole number of bytes from 1 to " +
                            std::to_string(maxArchiveBytes));
  item.length = length->get<std::uint64_t>();

  const auto signature = reader.string("edSignature", true);
  if (reader.failed()) return foundation::fail(reader.error());
  const auto raw = decodeBase64(*signature);
  if (!raw || raw->size() != signatureBytes)
    return foundation::fail("\"edSignature\" must be a base64 Ed25519 signature (64 bytes)");
  item.signature = *raw;

  item.minimumSystemVersion = reader.version("minimumSystemVersion", false);
  if (reader.failed()) return foundation::fail(reader.error());

  item.releaseNotes = reader.string("releaseNotes", false).value_or("");
  if (reader.failed()) return foundation::fail(reader.error());
  return item;
}

}  // namespace

foundation::Result<Appcast> decodeAppcast(std::string_view text) {
  if (text.size() > maxFeedBytes)
    return foundation::fail("it is larger than " + std::to_string(maxFeedBytes) + " bytes");
  const auto top = foundation::parseObject(text);
  if (!top) return foundation::fail("it is no JSON object");
  const auto items = top->find("items");
  if (items == top->end() || !items->is_array())
    return foundation::fail("it has no \"items\" array");
  Appcast appcast;
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto item = decodeItem((*items)[i]);
    if (!item) return foundation::fail("item " + std::to_string(i + 1) + ": " + item.error());
    appcast.items.push_back(std::move(*item));
  }
  return appcast;
}

std::string encodeAppcast(const Appcast& appcast) {
  Json items = Json::array();
  for (const auto& item : appcast.items) {
    Json entry = {{"version", item.version}, {"build", item.build},       {"url", item.url},
                  {"length", item.length},   {"edSignature", encodeBase64(item.signature)}};
    if (item.channel) entry["channel"] = *item.channel;
    if (item.minimumSystemVersion) entry["minimumSystemVersion"] = *item.minimumSystemVersion;
    if (!item.releaseNotes.empty()) entry["releaseNotes"] = item.releaseNotes;
    items.push_back(std::move(entry));
  }
  return foundation::jsonLine(Json{{"items", std::move(items)}}).value_or("");
}

bool isNewer(std::string_view version, std::string_view build, std::string_view runningVersion,
             std::string_view runningBuild) {
  const auto builds = compareVersions(build, runningBuild);
  const auto versions = compareVersions(version, runningVersion);
  return builds && versions && *builds > 0 && *versions >= 0;
}

std::optional<AppcastItem> bestItem(const Appcast& appcast, const SelectionRules& rules) {
  std::optional<AppcastItem> best;
  for (const auto& item : appcast.items) {
    if (item.channel && rules.allowedChannels.count(*item.channel) == 0) continue;
    if (!isNewer(item.version, item.build, rules.runningVersion, rules.runningBuild)) continue;
    if (item.minimumSystemVersion) {
      if (!rules.systemVersion) continue;
      const auto fits = compareVersions(*rules.systemVersion, *item.minimumSystemVersion);
      if (!fits || *fits < 0) continue;
    }
    if (rules.skippedBuild) {
      const auto beyond = compareVersions(item.build, *rules.skippedBuild);
      if (!beyond || *beyond <= 0) continue;
    }
    if (best) {
      const auto build = *compareVersions(item.build, best->build);
      if (build < 0 || (build == 0 && *compareVersions(item.version, best->version) <= 0)) continue;
    }
    best = item;
  }
  return best;
}

}  // namespace macsim::updates
