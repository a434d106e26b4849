#include "macsim/sandbox/launchd/paths.h"

#include <vector>

namespace macsim::launchd {

std::optional<std::string> normalizeAbsolute(std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::string out;
  std::size_t start = 0;
  while (start < path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto piece = path.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return std::nullopt;
    out += '/';
    out += piece;
  }
  if (out.empty()) out = "/";
  return out;
}

bool insideBundle(std::string_view path, std::string_view bundle) {
  if (bundle.empty()) return false;
  if (bundle == "/") return !path.empty() && path[0] == '/';
  if (!path.starts_with(bundle)) return false;
  return path.size() == bundle.size() || path[bundle.size()] == '/';
}

}  // namespace macsim::launchd
