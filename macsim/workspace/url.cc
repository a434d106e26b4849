#include "macsim/workspace/url.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <cctype>

namespace macsim::workspace {

namespace {

// A parsed URL, freed with its owner.
class ParsedUri {
 public:
  explicit ParsedUri(std::string_view text) {
    const char* errorPos = nullptr;
    ok_ = uriParseSingleUriExA(&uri_, text.data(), text.data() + text.size(), &errorPos) == URI_SUCCESS;
  }
  ~ParsedUri() { uriFreeUriMembersA(&uri_); }
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;

  bool ok() const { return ok_; }
  const UriUriA& uri() const { return uri_; }

 private:
  UriUriA uri_{};
  bool ok_ = false;
};

std::string range(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr) return {};
  return std::string(r.first, r.afterLast);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> urlScheme(std::string_view text) {
  if (text.empty()) return std::nullopt;
  ParsedUri parsed(text);
  if (!parsed.ok()) return std::nullopt;
  std::string scheme = range(parsed.uri().scheme);
  if (scheme.empty()) return std::nullopt;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme;
}

std::optional<std::string> urlHost(std::string_view text) {
  if (!urlScheme(text)) return std::nullopt;
  ParsedUri parsed(text);
  if (parsed.uri().hostText.first == nullptr) return std::nullopt;
  return range(parsed.uri().hostText);
}

std::optional<std::string> filePathOfURL(std::string_view url) {
  if (urlScheme(url) != "file") return std::nullopt;
  ParsedUri parsed(url);
  const UriUriA& uri = parsed.uri();
  std::string host = range(uri.hostText);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!host.empty() && host != "localhost") return std::nullopt;
  // "file:relative" has no authority and no absolute path.
  if (uri.hostText.first == nullptr && !uri.absolutePath) return std::nullopt;
  std::string path;
  for (const UriPathSegmentA* segment = uri.pathHead; segment != nullptr; segment = segment->next) {
    const auto decoded = percentDecode(range(segment->text));
    if (!decoded || decoded->find('\0') != std::string::npos || decoded->find('/') != std::string::npos)
      return std::nullopt;
    path += "/" + *decoded;
  }
  return path.empty() ? "/" : path;
}

std::string fileURLOf(const std::string& path) {
  static const std::string keep =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/!$&'()*+,;=:@";
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (keep.find(static_cast<char>(c)) != std::string::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace macsim::workspace
