// Launch Services of the simulated Mac: which application opens a URL or a file, launching it,
// and handing it what to open through its channel (channel.h). /usr/bin/open and the workspace
// calls (workspace.h) are both made of this.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/result.h"
#include "macsim/bundle/info_plist.h"
#include "macsim/workspace/launcher.h"

namespace macsim::workspace {

using bundle::BundleInfo;

// Bundle identifiers of the simulated Mac's own applications.
inline constexpr const char* finderIdentifier = "com.apple.finder";
inline constexpr const char* systemSettingsIdentifier = "com.apple.systempreferences";
inline constexpr const char* consoleIdentifier = "com.apple.Console";
inline constexpr const char* textEditIdentifier = "com.apple.TextEdit";

// Who Launch Services acts for and where it looks.
struct Context {
  // Searched in this order for "*.app" bundles (their direct entries only).
  std::vector<std::string> applicationDirectories;
  std::string home;              // the user's home: ~/.Trash, ~/Library/…
  std::string runtimeDirectory;  // $XDG_RUNTIME_DIR (empty: no channels, nothing can be reached)
  std::string workingDirectory;  // relative paths are taken from here
  std::vector<std::string> environment;      // what launched applications inherit
  std::vector<std::string> browserSettings;  // files naming the browser program; the first readable wins
  int launchTimeoutMs = 20000;   // for a launched application's channel to appear
  int answerTimeoutMs = 10000;   // for a running application to answer
};

// The context of this process: HOME (else the user database), XDG_RUNTIME_DIR, the current
// directory and environment; the applications of /Applications, /Applications/Utilities,
// ~/Applications, /System/Applications, /System/Applications/Utilities and
// /System/Library/CoreServices; the browser named by ~/Library/Preferences/macsim-browser,
// else /Library/Preferences/macsim-browser.
Context currentContext();

// Where openURL records every http(s) URL it opens: one line per URL.
std::string openedURLsLog(const Context& context);

struct LaunchOptions {
  std::vector<std::string> arguments;    // for a launched executable (open --args)
  bool newInstance = false;              // open -n: launch even when one runs
  bool activate = true;                  // bring a running instance forward (open -g: false)
  std::vector<std::string> environment;  // added for a launched executable (open --env)
  std::optional<std::string> standardInput, standardOutput, standardError;  // open --stdin …
};

struct Opened {
  std::string identifier;          // the application that got the request
  std::optional<pid_t> launched;   // set when it was launched for it
  std::optional<pid_t> receiver;   // the instance whose channel took the request
};

class LaunchServices {
 public:
  LaunchServices(Context context, Launcher& launcher);

  // Opens a URL as Launch Services does: "file:" → openFile; "http"/"https" → recorded in
  // openedURLsLog, then given to the browser (the program of the browser setting, else an
  // application declaring the scheme; neither: recorded only, as where no browser is installed);
  // any other scheme → the application declaring it (a running instance first, else the first
  // bundle found, launched), sent {"op":"openURLs"}. Fails with open's message when nothing
  // declares the scheme, for what is no URL, or when the application cannot be reached.
  foundation::Result<Opened> openURL(const std::string& url);

  // Opens a file with its default application: a bundle is launched (as openApplication without
  // options); a folder goes to the Finder; a ".log" file to Console; a text file to TextEdit.
  // Fails with "The file PATH does not exist." or, for any other file, the message for its URL.
  foundation::Result<Opened> openFile(const std::string& path, const LaunchOptions& options = {});

  // Launches the bundle's executable with options.arguments, detached; without newInstance,
  // a running instance is sent {"op":"activate"} instead (nothing when !activate), and one that
  // runs without a channel is left alone. Fails when it is no bundle or its executable is missing.
  foundation::Result<Opened> openApplication(const std::string& bundle, const LaunchOptions& options = {});

  // Sends `urls` to `app` (open -a APP URL…): its running instance, else a launched one.
  foundation::Result<Opened> openURLsWith(const BundleInfo& app, const std::vector<std::string>& urls,
                                          const LaunchOptions& options = {});

  // Shows each path selected in a Finder window. Fails when one does not exist.
  foundation::Status reveal(const std::vector<std::string>& paths);

  // Moves `path` into ~/.Trash (trash.h); answers the new path.
  foundation::Result<std::string> moveToTrash(const std::string& path);

  // open -a NAME: a path to a bundle (it contains "/"), else the bundle whose file name, with
  // or without ".app", matches without regard to case. "Unable to find application named 'NAME'".
  foundation::Result<BundleInfo> applicationNamed(const std::string& name);
  // open -b ID, without regard to case: running instances first, then the bundles.
  // "Unable to find application with bundle identifier ID".
  foundation::Result<BundleInfo> applicationWithIdentifier(const std::string& identifier);
  // The application that opens URLs of `scheme`: a running instance first.
  std::optional<BundleInfo> applicationForScheme(const std::string& scheme);

  // `path` made absolute against the context's working directory, "." and ".." dropped.
  std::string absolute(const std::string& path) const;

  const Context& context() const { return context_; }

 private:
  std::vector<BundleInfo> installedApplications();
  std::vector<BundleInfo> runningApplications();
  std::optional<pid_t> runningWithoutChannel(const BundleInfo& app);
  foundation::Result<Opened> deliver(const BundleInfo& app, const foundation::Json& request,
                                     const LaunchOptions& options);
  foundation::Result<pid_t> launch(const BundleInfo& app, const LaunchOptions& options);
  foundation::Result<Opened> openWithBrowser(const std::string& url, const std::string& scheme);

  Context context_;
  Launcher& launcher_;
};

// open's message for a URL nothing opens.
std::string noApplicationMessage(const std::string& url);

}  // namespace macsim::workspace
