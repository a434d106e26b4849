// What Launch Services reads from others: URLs handed to open or the workspace, the Info.plist
// of any bundle a user can put in a folder, and the request lines of a channel's peers. Each must
// survive any bytes, and what it accepts must hold together.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/json.h"
#include "macsim/bundle/info_plist.h"
#include "macsim/workspace/channel.h"
#include "macsim/workspace/open_cli.h"
#include "macsim/workspace/trash.h"
#include "macsim/workspace/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace macsim::workspace;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto scheme = urlScheme(text)) {
    if (scheme->empty()) __builtin_trap();
    if (const auto path = filePathOfURL(text)) {
      if (path->empty() || path->front() != '/' || path->find('\0') != std::string::npos) __builtin_trap();
      // A path made a URL reads back as itself.
      if (filePathOfURL(fileURLOf(*path)) != *path) __builtin_trap();
    }
  }

  if (const auto info = macsim::bundle::decodeBundleInfo(text, "/Applications/Fuzz.app"); info.ok()) {
    if (info->identifier.empty()) __builtin_trap();
    if (const auto executable = info->executablePath())
      if (executable->rfind("/Applications/Fuzz.app/Contents/MacOS/", 0) != 0 ||
          executable->find("/..") != std::string::npos)
        __builtin_trap();
    if (const auto icon = macsim::bundle::iconPathOf(*info))
      if (icon->rfind("/Applications/Fuzz.app/Contents/Resources/", 0) != 0 || icon->find("/..") != std::string::npos)
        __builtin_trap();
  }

  if (const auto request = foundation::parseObject(text)) {
    std::size_t handed = 0;
    ChannelHandlers handlers;
    handlers.openURLs = [&](const std::vector<std::string>& urls) { handed += urls.size(); };
    const auto answer = answerChannelRequest(*request, handlers);
    if (!answer.is_object() || !answer.contains("ok")) __builtin_trap();
    if (answer["ok"] == true && foundation::stringMember(*request, "op") == "openURLs" && handed == 0) __builtin_trap();
  }

  // The same bytes as open's arguments, one per line.
  std::vector<std::string> arguments;
  std::string current;
  for (char c : text) {
    if (c == '\n') {
      arguments.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  arguments.push_back(current);
  (void)parseOpenArguments(arguments);

  const std::string name(text.substr(0, 255));
  if (!name.empty() && trashCandidateName(name, 2).size() <= name.size()) __builtin_trap();
  return 0;
}
