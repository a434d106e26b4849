#include "macsim/workspace/workspace.h"

#include <sys/stat.h>

#include "macsim/workspace/launch_services.h"

namespace macsim::workspace {

namespace {

// A Launch Services for this call, in the caller's present context (its directory and
// environment may have changed since the last call).
template <typename Call>
auto withLaunchServices(Call call) {
  SystemLauncher launcher;
  LaunchServices services(currentContext(), launcher);
  return call(services);
}

foundation::Status statusOf(const foundation::Result<Opened>& result) {
  if (!result.ok()) return foundation::fail(result.error());
  return {};
}

}  // namespace

foundation::Status openURL(const std::string& url) {
  return withLaunchServices([&](LaunchServices& ls) { return statusOf(ls.openURL(url)); });
}

foundation::Status openFile(const std::string& path) {
  return withLaunchServices([&](LaunchServices& ls) { return statusOf(ls.openFile(path)); });
}

foundation::Status openApplication(const std::string& bundle, const std::vector<std::string>& arguments,
                                   bool newInstance) {
  return withLaunchServices([&](LaunchServices& ls) {
    LaunchOptions options;
    options.arguments = arguments;
    options.newInstance = newInstance;
    return statusOf(ls.openApplication(bundle, options));
  });
}

foundation::Status openURLsWithApplication(const std::vector<std::string>& urls, const std::string& bundle,
                                           const std::vector<std::string>& arguments, bool newInstance) {
  return withLaunchServices([&](LaunchServices& ls) -> foundation::Status {
    auto app = ls.applicationNamed(bundle.find('/') == std::string::npos ? "./" + bundle : bundle);
    if (!app.ok()) return foundation::fail(app.error());
    LaunchOptions options;
    options.arguments = arguments;
    options.newInstance = newInstance;
    return statusOf(ls.openURLsWith(*app, urls, options));
  });
}

foundation::Status revealInFinder(const std::string& path) {
  return withLaunchServices([&](LaunchServices& ls) { return ls.reveal({path}); });
}

foundation::Result<std::string> moveToTrash(const std::string& path) {
  return withLaunchServices([&](LaunchServices& ls) { return ls.moveToTrash(path); });
}

std::optional<std::string> fileIconPath(const std::string& path) {
  auto bundle = readBundle(path);
  if (!bundle.ok()) return std::nullopt;
  auto icon = iconPathOf(*bundle);
  struct stat st {};
  if (!icon || ::stat(icon->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return icon;
}

foundation::Status openLoginItemsSettings() { return openURL(loginItemsSettingsURL); }

}  // namespace macsim::workspace
