// URLs as Launch Services reads them (RFC 3986, parsed with uriparser).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace macsim::workspace {

// The scheme of `text` in lower case when `text` is one whole absolute URL (RFC 3986: a scheme,
// ":", and nothing a URL may not hold); absent otherwise.
std::optional<std::string> urlScheme(std::string_view text);

// The host of `text` when it is a URL with an authority ("scheme://host…"); absent otherwise.
std::optional<std::string> urlHost(std::string_view text);

// The local path a "file:" URL names (percent escapes decoded); absent for other URLs, for a host
// other than "" or "localhost", a relative path, or an escape that decodes to NUL.
std::optional<std::string> filePathOfURL(std::string_view url);

// The "file://" URL of absolute `path`, with the characters a path segment may not hold escaped.
std::string fileURLOf(const std::string& path);

}  // namespace macsim::workspace
