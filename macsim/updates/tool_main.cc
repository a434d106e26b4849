// The build's update tool.
//   macsim_update_tool generate-key DIR
//       DIR/update.key (0600, made once) and DIR/update.pub (the base64 public key)
//   macsim_update_tool archive --bundle APP --key KEYFILE --feed FEED [--name FILE]
//       [--channel NAME] [--minimum-system-version X.Y] [--release-notes TEXT]
//       packs APP into FEED's directory (as FILE, by default NAME-VERSION-BUILD.tar.gz), signs
//       it with KEYFILE and puts its entry into FEED (made when missing; an entry of the same
//       build and channel is replaced)
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/file_io.h"
#include "macsim/updates/archive.h"
#include "macsim/updates/bundle_info.h"
#include "macsim/updates/feed.h"
#include "macsim/updates/signature.h"
#include "macsim/updates/version.h"

namespace {

using namespace macsim::updates;

int usage() {
  std::fputs(
      "Usage: macsim_update_tool generate-key DIR\n"
      "       macsim_update_tool archive --bundle APP --key KEYFILE --feed FEED [--name FILE]\n"
      "           [--channel NAME] [--minimum-system-version X.Y] [--release-notes TEXT]\n",
      stderr);
  return 2;
}

int failure(const std::string& message) {
  std::fprintf(stderr, "macsim_update_tool: %s\n", message.c_str());
  return 1;
}

int archive(const std::map<std::string, std::string>& options) {
  for (const char* required : {"--bundle", "--key", "--feed"})
    if (options.count(required) == 0) return usage();
  const std::string bundle = options.at("--bundle");
  const std::string feedPath = options.at("--feed");
  const auto info = readApplication(bundle);
  if (!info) return failure(info.error());
  const auto key = readUpdateKey(options.at("--key"));
  if (!key) return failure(key.error());

  AppcastItem item;
  item.version = info->version;
  item.build = info->build;
  if (const auto it = options.find("--channel"); it != options.end()) item.channel = it->second;
  if (const auto it = options.find("--minimum-system-version"); it != options.end()) {
    if (!parseVersion(it->second)) return failure("invalid minimum system version " + it->second);
    item.minimumSystemVersion = it->second;
  }
  if (const auto it = options.find("--release-notes"); it != options.end()) item.releaseNotes = it->second;
  std::string name = info->name;
  for (char& c : name)
    if (c == ' ' || c == '/') c = '-';
  item.url = name + "-" + item.version + "-" + item.build + ".tar.gz";
  if (const auto it = options.find("--name"); it != options.end()) item.url = it->second;
  if (item.url.find('/') != std::string::npos) return failure("--name must be a plain file name");

  const auto directory = std::filesystem::path(feedPath).parent_path();
  const std::string archivePath = (directory / item.url).string();
  const std::string temporary = foundation::temporaryPathFor(archivePath);
  if (auto packed = createBundleArchive(bundle, temporary); !packed) {
    std::filesystem::remove(temporary);
    return failure(packed.error());
  }
  const auto signature = signFile(temporary, key->secretKey);
  if (!signature) return failure(signature.error());
  item.signature = *signature;
  struct stat st {};
  if (::stat(temporary.c_str(), &st) != 0) return failure("cannot read " + temporary);
  item.length = static_cast<std::uint64_t>(st.st_size);
  std::error_code error;
  std::filesystem::rename(temporary, archivePath, error);
  if (error) return failure(archivePath + ": " + error.message());

  Appcast feed;
  if (std::filesystem::exists(feedPath)) {
    const auto text = foundation::readFileFollowing(feedPath, maxFeedBytes);
    if (!text) return failure("cannot read " + feedPath);
    auto decoded = decodeAppcast(*text);
    if (!decoded) return failure(feedPath + ": " + decoded.error());
    feed = std::move(*decoded);
  }
  std::erase_if(feed.items, [&](const AppcastItem& other) {
    return other.build == item.build && other.channel == item.channel;
  });
  feed.items.push_back(item);
  if (!foundation::writeAtomically(encodeAppcast(feed), feedPath, 0644))
    return failure("cannot write " + feedPath);
  std::printf("%s %s (%s), %llu bytes\n", archivePath.c_str(), item.version.c_str(), item.build.c_str(),
              static_cast<unsigned long long>(item.length));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "generate-key") {
    if (auto made = ensureUpdateKey(args[1]); !made) return failure(made.error());
    return 0;
  }
  if (!args.empty() && args[0] == "archive") {
    std::map<std::string, std::string> options;
    for (std::size_t i = 1; i < args.size(); i += 2) {
      static const std::vector<std::string> known = {"--bundle", "--key", "--feed", "--name", "--channel",
                                                     "--minimum-system-version", "--release-notes"};
      if (i + 1 >= args.size() || std::find(known.begin(), known.end(), args[i]) == known.end())
        return usage();
      options[args[i]] = args[i + 1];
    }
    return archive(options);
  }
  return usage();
}
