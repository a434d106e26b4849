#include "menubar-app/pairing/model/pairing_rules.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "menubar-app/core/model/text.h"

#ifndef VESPRIN_BUILT_IN_ORIGIN
#error "VESPRIN_BUILT_IN_ORIGIN (the service's default origin) is a build setting"
#endif

namespace Pairing {

namespace {

// A parsed URI reference, freed with its owner.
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
  const UriUriA* operator->() const { return &uri_; }

 private:
  UriUriA uri_{};
  bool ok_ = false;
};

bool present(const UriTextRangeA& range) { return range.first != nullptr; }

std::string_view textOf(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) return {};
  return std::string_view(range.first, static_cast<std::size_t>(range.afterLast - range.first));
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
  return out;
}

bool isLocalHost(const std::string& host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

std::string_view trimmed(std::string_view text) { return core::trimWhitespaceAndNewlines(text); }

}  // namespace

std::string_view builtInDefaultOrigin() { return VESPRIN_BUILT_IN_ORIGIN; }

std::optional<std::string> normalizedOrigin(std::string_view text) {
  const ParsedUri uri(trimmed(text));
  if (!uri.ok()) return std::nullopt;

  if (!present(uri->scheme)) return std::nullopt;
  const std::string scheme = lowered(textOf(uri->scheme));

  // A registered name, an IPv4 or an IPv6 literal (its text without brackets); an IPvFuture
  // literal would lose its meaning without them.
  if (!present(uri->hostText) || present(uri->hostData.ipFuture)) return std::nullopt;
  const std::string host = lowered(textOf(uri->hostText));
  if (host.empty()) return std::nullopt;

  if (present(uri->userInfo) || present(uri->query) || present(uri->fragment)) return std::nullopt;
  // Nothing, or the one empty segment of a lone "/".
  if (uri->pathHead != nullptr && (uri->pathHead->next != nullptr || !textOf(uri->pathHead->text).empty()))
    return std::nullopt;

  if (!(scheme == "https" || (scheme == "http" && isLocalHost(host)))) return std::nullopt;
  static const RE2 hostCharacters("[a-z0-9.:-]+");
  if (!RE2::FullMatch(host, hostCharacters)) return std::nullopt;

  std::string origin = scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  // "host:" with nothing after the colon names no port.
  if (const std::string_view port = textOf(uri->portText); !port.empty()) {
    unsigned number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error != std::errc() || end != port.data() + port.size() || number > 65535) return std::nullopt;
    origin += ":" + std::to_string(number);
  }
  return origin;
}

std::optional<std::string> validCode(std::string_view text) {
  static const RE2 code(codePattern);
  const std::string_view candidate = trimmed(text);
  if (!RE2::FullMatch(candidate, code)) return std::nullopt;
  return std::string(candidate);
}

std::optional<Link> link(std::string_view url) {
  const ParsedUri uri(url);
  if (!uri.ok()) return std::nullopt;
  if (lowered(textOf(uri->scheme)) != "vesprin-server") return std::nullopt;
  if (!present(uri->hostText) || lowered(textOf(uri->hostText)) != "pair") return std::nullopt;
  if (!present(uri->query)) return std::nullopt;

  const std::string_view query = textOf(uri->query);
  // The decoded items are C strings: an encoded NUL would cut a value short and let what comes
  // after it go unchecked.
  if (lowered(query).find("%00") != std::string::npos) return std::nullopt;

  UriQueryListA* items = nullptr;
  int count = 0;
  // "+" stays a plus sign, as the platform's query items keep it.
  if (uriDissectQueryMallocExA(&items, &count, query.data(), query.data() + query.size(), URI_FALSE,
                               URI_BR_DONT_TOUCH) != URI_SUCCESS)
    return std::nullopt;
  const UriQueryListA* origin = nullptr;
  const UriQueryListA* code = nullptr;
  for (const UriQueryListA* item = items; item != nullptr; item = item->next) {
    if (item->key == nullptr) continue;
    const std::string_view name = item->key;
    if (name == "origin" && origin == nullptr) origin = item;
    if (name == "code" && code == nullptr) code = item;
  }
  std::optional<Link> result;
  if (origin != nullptr && origin->value != nullptr && code != nullptr && code->value != nullptr) {
    auto normalized = normalizedOrigin(origin->value);
    auto valid = validCode(code->value);
    if (normalized && valid) result = Link{std::move(*normalized), std::move(*valid)};
  }
  uriFreeQueryListA(items);
  return result;
}

std::string displayHost(std::string_view origin) {
  const ParsedUri uri(origin);
  if (uri.ok() && present(uri->hostText) && !textOf(uri->hostText).empty()) return std::string(textOf(uri->hostText));
  return std::string(origin);
}

std::string defaultOrigin(const std::optional<core::ReleaseInfo>& release) {
  if (release && release->defaultOrigin)
    if (auto origin = normalizedOrigin(*release->defaultOrigin)) return *origin;
  return std::string(builtInDefaultOrigin());
}

std::string defaultOrigin(const core::AppPaths& paths) { return defaultOrigin(core::bundleRelease(paths)); }

std::string pairCommandLine(std::string_view serverCommand, std::string_view origin, std::string_view codeFile) {
  return singleQuoted(serverCommand) + " pair --origin " + singleQuoted(origin) + " < " + singleQuoted(codeFile);
}

std::string pairingFileName(std::string_view uuid) { return std::string(pairingFilePrefix) + std::string(uuid); }

std::optional<std::string> randomUUID() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

namespace {

enum class Written { notCreated, incomplete, done };

// The code's file, made in one step for the user alone; never an existing file or a link.
Written writeCodeFile(const std::string& path, const std::string& code) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Written::notCreated;
  const std::string contents = code + "\n";
  // 0600 whatever the umask took away.
  bool written = ::fchmod(fd, 0600) == 0;
  for (std::size_t done = 0; written && done < contents.size();) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) written = false;
  return written ? Written::done : Written::incomplete;
}

}  // namespace

Outcome pair(const PairContext& context, const std::string& origin, const std::string& code) {
  const auto uuid = randomUUID();
  if (!uuid || context.temporaryDirectory.empty()) return std::string(preparationFailedText);
  std::string path = context.temporaryDirectory;
  if (path.back() != '/') path += '/';
  path += pairingFileName(*uuid);

  switch (writeCodeFile(path, code)) {
    case Written::notCreated:
      // Nothing of ours is there: a name that was taken stays as it was.
      return std::string(preparationFailedText);
    case Written::incomplete:
      ::unlink(path.c_str());
      return std::string(preparationFailedText);
    case Written::done:
      break;
  }
  const std::string script = scriptText(pairCommandLine(context.serverCommand, origin, path), pairPrompt);
  Outcome outcome = outcomeOf(context.scripts.runInProcess(script), pairFailedText);
  ::unlink(path.c_str());
  return outcome;
}

}  // namespace Pairing
