#include "macsim/workspace/launch_services.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "foundation/errors.h"
#include "foundation/file_io.h"
#include "foundation/text.h"
#include "foundation/unique_fd.h"
#include "macsim/bundle/location.h"
#include "macsim/workspace/channel.h"
#include "macsim/workspace/trash.h"
#include "macsim/workspace/url.h"

extern char** environ;

namespace macsim::workspace {

namespace {

using foundation::fail;
using foundation::Json;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool endsWithNoCase(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && lower(text.substr(text.size() - suffix.size())) == lower(suffix);
}

std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> sortedEntries(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> readLink(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<std::string> realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out = resolved;
  ::free(resolved);
  return out;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// `base` with each "NAME=value" of `additions` replacing an entry of the same name.
std::vector<std::string> mergedEnvironment(std::vector<std::string> base, const std::vector<std::string>& additions) {
  for (const auto& addition : additions) {
    const auto equals = addition.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    const std::string prefix = addition.substr(0, equals + 1);
    base.erase(std::remove_if(base.begin(), base.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }),
               base.end());
    base.push_back(addition);
  }
  return base;
}

const std::vector<std::string>& textExtensions() {
  static const std::vector<std::string> extensions{
      "txt", "text", "md", "markdown", "json", "plist", "xml", "csv", "tsv", "yaml", "yml", "conf", "cfg",
      "ini", "sh", "bash", "zsh", "py", "js", "mjs", "cjs", "ts", "c", "cc", "cpp", "h", "hpp", "html",
      "htm", "css", "strings", "out", "err"};
  return extensions;
}

// Plain text: no NUL and valid UTF-8 in its first 64 KiB (an empty file is text).
bool looksLikeText(const std::string& path) {
  foundation::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (!fd.valid()) return false;
  std::string head(65536, '\0');
  const ssize_t n = ::read(fd.get(), head.data(), head.size());
  if (n < 0) return false;
  head.resize(static_cast<std::size_t>(n));
  if (head.find('\0') != std::string::npos) return false;
  // A sequence cut at the end of the sample is no fault of the file.
  std::size_t end = head.size();
  for (std::size_t back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(head[end - 1]) & 0xC0) == 0x80; ++back)
    --end;
  if (end > 0 && (static_cast<unsigned char>(head[end - 1]) & 0xC0) == 0xC0) --end;
  const std::string sample = head.substr(0, end);
  return foundation::repairUTF8(sample) == sample;
}

}  // namespace

std::string noApplicationMessage(const std::string& url) {
  return "No application knows how to open URL " + url +
         " (Error Domain=NSOSStatusErrorDomain Code=-10814 \"kLSApplicationNotFoundErr: E.g. no application claims the file\").";
}

Context currentContext() {
  Context context;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    context.home = home;
  } else if (const passwd* entry = ::getpwuid(::geteuid())) {
    context.home = entry->pw_dir;
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) context.runtimeDirectory = runtime;
  char cwd[4096];
  context.workingDirectory = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) context.environment.push_back(*entry);
  context.applicationDirectories = {"/Applications",
                                    "/Applications/Utilities",
                                    context.home + "/Applications",
                                    "/System/Applications",
                                    "/System/Applications/Utilities",
                                    "/System/Library/CoreServices"};
  context.browserSettings = {context.home + "/Library/Preferences/macsim-browser", "/Library/Preferences/macsim-browser"};
  return context;
}

std::string openedURLsLog(const Context& context) { return context.home + "/Library/Logs/macsim-opened-urls.log"; }

LaunchServices::LaunchServices(Context context, Launcher& launcher)
    : context_(std::move(context)), launcher_(launcher) {}

std::string LaunchServices::absolute(const std::string& path) const {
  std::filesystem::path p(path);
  if (!p.is_absolute()) p = std::filesystem::path(context_.workingDirectory) / p;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::vector<BundleInfo> LaunchServices::installedApplications() {
  std::vector<BundleInfo> apps;
  for (const auto& directory : context_.applicationDirectories)
    for (const auto& name : sortedEntries(directory))
      if (endsWithNoCase(name, ".app"))
        if (auto bundle = macsim::bundle::readBundleInfo(directory + "/" + name); bundle.ok()) apps.push_back(std::move(*bundle));
  return apps;
}

std::vector<BundleInfo> LaunchServices::runningApplications() {
  std::vector<BundleInfo> apps;
  if (context_.runtimeDirectory.empty()) return apps;
  const auto directory = channelDirectory(context_.runtimeDirectory, false);
  if (!directory.ok()) return apps;
  for (const auto& name : sortedEntries(*directory)) {
    if (name.size() <= 5 || name.substr(name.size() - 5) != ".sock") continue;
    const std::string identifier = name.substr(0, name.size() - 5);
    const Probe probe = probeChannel(*directory + "/" + name);
    if (probe.state != Probe::State::Live || probe.uid != ::geteuid()) continue;
    const auto executable = readLink("/proc/" + std::to_string(probe.pid) + "/exe");
    if (!executable) continue;
    const auto bundlePath = macsim::bundle::bundleOfExecutable(*executable);
    if (!bundlePath) continue;
    auto bundle = macsim::bundle::readBundleInfo(*bundlePath);
    if (bundle.ok() && bundle->identifier == identifier) apps.push_back(std::move(*bundle));
  }
  return apps;
}

std::optional<pid_t> LaunchServices::runningWithoutChannel(const BundleInfo& app) {
  const auto executable = app.executablePath();
  if (!executable) return std::nullopt;
  const auto wanted = realPath(*executable);
  if (!wanted) return std::nullopt;
  for (const auto& name : sortedEntries("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat(("/proc/" + name).c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    const auto exe = readLink("/proc/" + name + "/exe");
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (exe && *exe == *wanted && pid != ::getpid() && processRuns(pid)) return pid;
  }
  return std::nullopt;
}

std::optional<BundleInfo> LaunchServices::applicationForScheme(const std::string& scheme) {
  for (auto& app : runningApplications())
    if (app.declaresScheme(scheme)) return app;
  std::optional<BundleInfo> first;
  const auto directory = context_.runtimeDirectory.empty()
                             ? foundation::Result<std::string>(fail("no runtime directory"))
                             : channelDirectory(context_.runtimeDirectory, false);
  for (auto& app : installedApplications()) {
    if (!app.declaresScheme(scheme)) continue;
    if (directory.ok() && validBundleIdentifier(app.identifier) &&
        probeChannel(channelSocket(*directory, app.identifier)).state == Probe::State::Live)
      return app;
    if (!first) first = app;
  }
  return first;
}

foundation::Result<BundleInfo> LaunchServices::applicationNamed(const std::string& name) {
  const std::string refusal = "Unable to find application named '" + name + "'";
  if (name.find('/') != std::string::npos) {
    auto bundle = macsim::bundle::readBundleInfo(absolute(name));
    if (!bundle.ok()) return fail(refusal);
    return bundle;
  }
  std::string wanted = lower(name);
  if (endsWithNoCase(wanted, ".app")) wanted.resize(wanted.size() - 4);
  if (wanted.empty()) return fail(refusal);
  const auto matches = [&](const BundleInfo& app) {
    std::string file = lower(baseName(app.path));
    file.resize(file.size() - 4);
    return file == wanted;
  };
  for (auto& app : installedApplications())
    if (matches(app)) return app;
  for (auto& app : runningApplications())
    if (matches(app)) return app;
  return fail(refusal);
}

foundation::Result<BundleInfo> LaunchServices::applicationWithIdentifier(const std::string& identifier) {
  const std::string wanted = lower(identifier);
  for (auto& app : runningApplications())
    if (lower(app.identifier) == wanted) return app;
  for (auto& app : installedApplications())
    if (lower(app.identifier) == wanted) return app;
  return fail("Unable to find application with bundle identifier " + identifier);
}

foundation::Result<pid_t> LaunchServices::launch(const BundleInfo& app, const LaunchOptions& options) {
  const auto executable = app.executablePath();
  if (!executable || !isExecutableFile(*executable))
    return fail("The application " + app.path + " cannot be opened because its executable is missing.");
  LaunchRequest request;
  request.program = *executable;
  request.arguments = options.arguments;
  request.environment = mergedEnvironment(context_.environment, options.environment);
  request.standardInput = options.standardInput;
  request.standardOutput = options.standardOutput;
  request.standardError = options.standardError;
  auto pid = launcher_.launch(request);
  if (!pid.ok()) return fail("The application " + app.path + " cannot be opened: " + pid.error());
  return pid;
}

foundation::Result<Opened> LaunchServices::deliver(const BundleInfo& app, const Json& request,
                                                   const LaunchOptions& options) {
  if (!validBundleIdentifier(app.identifier))
    return fail("The application " + app.path + " has no usable bundle identifier");
  if (context_.runtimeDirectory.empty()) return fail("XDG_RUNTIME_DIR is not set: cannot reach " + app.name);
  const std::string directory = context_.runtimeDirectory + "/macsim-launchservices";
  const std::string socket = channelSocket(directory, app.identifier);
  // A directory that is there must be ours and private before anything in it is trusted.
  const auto checked = [&]() -> foundation::Status {
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0 && errno == ENOENT) return {};
    const auto usable = channelDirectory(context_.runtimeDirectory, false);
    if (!usable.ok()) return fail(usable.error());
    return {};
  };
  if (auto status = checked(); !status.ok()) return fail(status.error());

  const Probe before = probeChannel(socket);
  if (!options.newInstance && before.state == Probe::State::Live) {
    auto answer = sendToChannel(socket, request, context_.answerTimeoutMs);
    if (!answer.ok()) return fail(answer.error());
    return Opened{app.identifier, std::nullopt, before.pid};
  }

  auto pid = launch(app, options);
  if (!pid.ok()) return fail(pid.error());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(context_.launchTimeoutMs);
  while (true) {
    if (auto status = checked(); !status.ok()) return fail(status.error());
    const Probe now = probeChannel(socket);
    // With another instance still receiving, only the launched one's own channel will do.
    if (now.state == Probe::State::Live && (before.state != Probe::State::Live || now.pid == *pid)) {
      auto answer = sendToChannel(socket, request, context_.answerTimeoutMs);
      if (!answer.ok()) return fail(answer.error());
      return Opened{app.identifier, *pid, now.pid};
    }
    if (!launcher_.running(*pid) && probeChannel(socket).state != Probe::State::Live)
      return fail("The application " + app.path + " quit before it could open the request.");
    if (std::chrono::steady_clock::now() >= deadline)
      return fail("The application " + app.path + " did not start receiving within " +
                  std::to_string(context_.launchTimeoutMs / 1000) + " seconds.");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

foundation::Result<Opened> LaunchServices::openURLsWith(const BundleInfo& app, const std::vector<std::string>& urls,
                                                        const LaunchOptions& options) {
  return deliver(app, Json{{"op", "openURLs"}, {"urls", urls}}, options);
}

foundation::Result<Opened> LaunchServices::openApplication(const std::string& bundlePath, const LaunchOptions& options) {
  const std::string path = absolute(bundlePath);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("The file " + path + " does not exist.");
  auto app = macsim::bundle::readBundleInfo(path);
  if (!app.ok()) return fail(app.error());
  if (!options.newInstance) {
    if (!context_.runtimeDirectory.empty() && validBundleIdentifier(app->identifier)) {
      const auto directory = channelDirectory(context_.runtimeDirectory, false);
      if (directory.ok()) {
        const std::string socket = channelSocket(*directory, app->identifier);
        const Probe probe = probeChannel(socket);
        if (probe.state == Probe::State::Live) {
          if (options.activate) {
            auto answer = sendToChannel(socket, Json{{"op", "activate"}}, context_.answerTimeoutMs);
            if (!answer.ok()) return fail(answer.error());
          }
          return Opened{app->identifier, std::nullopt, probe.pid};
        }
      }
    }
    if (const auto pid = runningWithoutChannel(*app)) return Opened{app->identifier, std::nullopt, *pid};
  }
  auto pid = launch(*app, options);
  if (!pid.ok()) return fail(pid.error());
  return Opened{app->identifier, *pid, std::nullopt};
}

foundation::Result<Opened> LaunchServices::openFile(const std::string& given, const LaunchOptions& options) {
  const std::string path = absolute(given);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("The file " + path + " does not exist.");
  const std::string url = fileURLOf(path);
  if (S_ISDIR(st.st_mode)) {
    struct stat plist {};
    if (endsWithNoCase(path, ".app") && ::stat((path + "/Contents/Info.plist").c_str(), &plist) == 0)
      return openApplication(path, options);
    auto finder = applicationWithIdentifier(finderIdentifier);
    if (!finder.ok()) return fail(noApplicationMessage(url));
    return openURLsWith(*finder, {url}, options);
  }
  std::optional<std::string> identifier;
  const std::string name = baseName(path);
  const auto dot = name.find_last_of('.');
  const std::string extension = dot == std::string::npos || dot == 0 ? "" : lower(name.substr(dot + 1));
  if (extension == "log") {
    identifier = consoleIdentifier;
  } else if (std::find(textExtensions().begin(), textExtensions().end(), extension) != textExtensions().end() ||
             (extension.empty() && S_ISREG(st.st_mode) && looksLikeText(path))) {
    identifier = textEditIdentifier;
  }
  if (!identifier) return fail(noApplicationMessage(url));
  auto app = applicationWithIdentifier(*identifier);
  if (!app.ok()) return fail(noApplicationMessage(url));
  return openURLsWith(*app, {url}, options);
}

foundation::Result<Opened> LaunchServices::openWithBrowser(const std::string& url, const std::string& scheme) {
  const auto host = urlHost(url);
  if (!host || host->empty()) return fail(noApplicationMessage(url));

  const std::string log = openedURLsLog(context_);
  ::mkdir((context_.home + "/Library").c_str(), 0700);
  ::mkdir((context_.home + "/Library/Logs").c_str(), 0755);
  {
    foundation::UniqueFd fd{::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644)};
    const std::string line = url + "\n";
    if (!fd.valid() || ::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return fail(foundation::errnoMessage("cannot record the URL in " + log));
  }

  for (const auto& setting : context_.browserSettings) {
    const auto text = foundation::readFileFollowing(setting, 4096);
    if (!text) continue;
    const std::string program(foundation::trimWhitespace(text->substr(0, text->find('\n'))));
    if (program.empty()) continue;
    if (program.front() != '/' || !isExecutableFile(program))
      return fail("The browser " + program + " named in " + setting + " cannot be run.");
    LaunchRequest request;
    request.program = program;
    request.arguments = {url};
    request.environment = context_.environment;
    auto pid = launcher_.launch(request);
    if (!pid.ok()) return fail("The browser " + program + " cannot be opened: " + pid.error());
    return Opened{program, *pid, std::nullopt};
  }
  if (auto app = applicationForScheme(scheme)) return openURLsWith(*app, {url});
  return Opened{};
}

foundation::Result<Opened> LaunchServices::openURL(const std::string& url) {
  const auto scheme = urlScheme(url);
  if (!scheme) return fail(noApplicationMessage(url));
  if (*scheme == "file") {
    const auto path = filePathOfURL(url);
    if (!path) return fail(noApplicationMessage(url));
    return openFile(*path);
  }
  if (*scheme == "http" || *scheme == "https") return openWithBrowser(url, *scheme);
  auto app = applicationForScheme(*scheme);
  if (!app) return fail(noApplicationMessage(url));
  return openURLsWith(*app, {url});
}

foundation::Status LaunchServices::reveal(const std::vector<std::string>& paths) {
  std::vector<std::string> absolutePaths;
  for (const auto& given : paths) {
    const std::string path = absolute(given);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail("The file " + path + " does not exist.");
    absolutePaths.push_back(path);
  }
  if (absolutePaths.empty()) return {};
  auto finder = applicationWithIdentifier(finderIdentifier);
  if (!finder.ok()) return fail(finder.error());
  auto opened = deliver(*finder, Json{{"op", "reveal"}, {"paths", absolutePaths}}, {});
  if (!opened.ok()) return fail(opened.error());
  return {};
}

foundation::Result<std::string> LaunchServices::moveToTrash(const std::string& path) {
  if (context_.home.empty()) return fail("no home folder to hold the Trash");
  return moveIntoTrash(absolute(path), context_.home + "/.Trash");
}

}  // namespace macsim::workspace
