#include "macsim/workspace/open_cli.h"

#include <sys/stat.h>

#include <ostream>

#include "macsim/workspace/url.h"

namespace macsim::workspace {

const char* const openUsage =
    "Usage: open [-e] [-t] [-f] [-W] [-R] [-n] [-g] [-j] [-h] [-u URL] [-s <partial SDK name>]"
    "[-b <bundle identifier>] [-a <application>] [--env VAR] [--stderr PATH] [--stdin PATH] [--stdout PATH] "
    "[filenames] [--args arguments]\n"
    "Help: Open opens files from a shell.\n"
    "      Each file opens in its default application; a name in the form of a URL opens as a URL.\n"
    "Options:\n"
    "      -a                Opens with the application named (or at the path given).\n"
    "      -b                Opens with the application of the bundle identifier given.\n"
    "      -e                Opens with TextEdit.\n"
    "      -t                Opens with the default text editor.\n"
    "      -f                Reads standard input and opens it in the default text editor.\n"
    "      -F  --fresh       Launches the application without restoring its windows.\n"
    "      -R, --reveal      Selects in the Finder instead of opening.\n"
    "      -W, --wait-apps   Waits until the applications used have quit (also ones that were running).\n"
    "      --args            Passes every later argument to the application's main() instead of opening it.\n"
    "      -n, --new         Opens a new instance of the application even when one runs.\n"
    "      -j, --hide        Launches the application hidden.\n"
    "      -g, --background  Leaves the application in the background.\n"
    "      -h, --header      Searches SDK headers for the names given (not available in the simulated Mac).\n"
    "      -s                For -h, the SDK to search.\n"
    "      -u, --url URL     Opens URL as a URL, even when a file of that name exists.\n"
    "      --env VAR         Adds VAR (NAME=VALUE) to the launched application's environment.\n"
    "      --stdin PATH      Launches the application with PATH as its standard input.\n"
    "      --stdout PATH     Launches the application with PATH as its standard output.\n"
    "      --stderr PATH     Launches the application with PATH as its standard error.\n";

namespace {

using foundation::fail;

struct LongOption {
  const char* name;
  char shortName;  // the short option it is, or 0
  bool takesValue;
};

const LongOption longOptions[] = {
    {"reveal", 'R', false}, {"wait-apps", 'W', false}, {"new", 'n', false},     {"hide", 'j', false},
    {"background", 'g', false}, {"header", 'h', false}, {"fresh", 'F', false},   {"url", 'u', true},
    {"env", 0, true},       {"stdin", 0, true},        {"stdout", 0, true},      {"stderr", 0, true},
};

bool takesValue(char option) { return option == 'a' || option == 'b' || option == 's' || option == 'u'; }

bool knownShort(char option) {
  static const std::string known = "abefghjnRsWtFu";
  return known.find(option) != std::string::npos;
}

void applyFlag(OpenCommand& command, char option) {
  switch (option) {
    case 'R': command.reveal = true; break;
    case 'W': command.wait = true; break;
    case 'n': command.newInstance = true; break;
    case 'j': command.hide = true; break;
    case 'g': command.background = true; break;
    case 'h': command.headers = true; break;
    case 'F': command.fresh = true; break;
    case 'e': command.textEdit = true; break;
    case 't': command.textEditor = true; break;
    case 'f': command.fromStandardInput = true; break;
    default: break;
  }
}

void applyValue(OpenCommand& command, char option, const std::string& value) {
  switch (option) {
    case 'a': command.application = value; command.bundleIdentifier.reset(); break;
    case 'b': command.bundleIdentifier = value; command.application.reset(); break;
    case 's': command.sdk = value; break;
    case 'u': command.items.push_back({value, true}); break;
    default: break;
  }
}

}  // namespace

foundation::Result<OpenCommand> parseOpenArguments(const std::vector<std::string>& arguments) {
  OpenCommand command;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--args") {
      command.arguments.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
      break;
    }
    if (argument == "--") {
      for (++i; i < arguments.size(); ++i) command.items.push_back({arguments[i], false});
      break;
    }
    if (argument.rfind("--", 0) == 0) {
      const auto equals = argument.find('=');
      const std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      const LongOption* option = nullptr;
      for (const auto& candidate : longOptions)
        if (name == candidate.name) option = &candidate;
      if (option == nullptr) return fail("open: unknown option -- " + name);
      std::optional<std::string> value;
      if (option->takesValue) {
        if (equals != std::string::npos) {
          value = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
          value = arguments[++i];
        } else {
          return fail("open: option requires an argument -- " + name);
        }
      } else if (equals != std::string::npos) {
        return fail("open: option doesn't take an argument -- " + name);
      }
      if (option->shortName != 0) {
        if (value) applyValue(command, option->shortName, *value);
        else applyFlag(command, option->shortName);
      } else if (name == "env") {
        command.environment.push_back(*value);
      } else if (name == "stdin") {
        command.standardInput = *value;
      } else if (name == "stdout") {
        command.standardOutput = *value;
      } else {
        command.standardError = *value;
      }
      continue;
    }
    if (argument.size() > 1 && argument[0] == '-') {
      for (std::size_t j = 1; j < argument.size(); ++j) {
        const char option = argument[j];
        if (!knownShort(option)) return fail(std::string("open: unknown option -- ") + option);
        if (!takesValue(option)) {
          applyFlag(command, option);
          continue;
        }
        std::string value;
        if (j + 1 < argument.size()) {
          value = argument.substr(j + 1);
        } else if (i + 1 < arguments.size()) {
          value = arguments[++i];
        } else {
          return fail(std::string("open: option requires an argument -- ") + option);
        }
        applyValue(command, option, value);
        break;
      }
      continue;
    }
    command.items.push_back({argument, false});
  }
  if (command.items.empty() && !command.application && !command.bundleIdentifier && !command.fromStandardInput &&
      !command.textEdit && !command.textEditor)
    return fail("");
  return command;
}

int runOpen(const OpenCommand& command, LaunchServices& services, const OpenIO& io, std::ostream& errors) {
  const auto failed = [&](const std::string& message) {
    errors << message << "\n";
    return 1;
  };
  if (command.headers) return failed("open: -h: the simulated Mac has no SDK headers to search");

  LaunchOptions options;
  options.arguments = command.arguments;
  options.newInstance = command.newInstance;
  options.activate = !command.background && !command.hide;
  options.environment = command.environment;
  options.standardInput = command.standardInput;
  options.standardOutput = command.standardOutput;
  options.standardError = command.standardError;

  // The application named, if any: -a / -b, or TextEdit for -e, -t and -f.
  std::optional<BundleInfo> application;
  if (command.application) {
    auto app = services.applicationNamed(*command.application);
    if (!app.ok()) return failed(app.error());
    application = std::move(*app);
  } else if (command.bundleIdentifier) {
    auto app = services.applicationWithIdentifier(*command.bundleIdentifier);
    if (!app.ok()) return failed(app.error());
    application = std::move(*app);
  } else if (command.textEdit || command.textEditor || command.fromStandardInput) {
    auto app = services.applicationWithIdentifier(textEditIdentifier);
    if (!app.ok()) return failed("Unable to find application named 'TextEdit'");
    application = std::move(*app);
  }

  // Every name is checked before anything opens.
  struct Target {
    std::string text;  // an absolute path, or a URL
    bool url;
  };
  std::vector<Target> targets;
  for (const auto& item : command.items) {
    if (item.url) {
      if (!urlScheme(item.text)) return failed("The URL " + item.text + " is not valid.");
      targets.push_back({item.text, true});
      continue;
    }
    const std::string path = services.absolute(item.text);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      targets.push_back({path, false});
    } else if (urlScheme(item.text)) {
      targets.push_back({item.text, true});
    } else {
      return failed("The file " + path + " does not exist.");
    }
  }
  if (command.fromStandardInput) {
    auto file = io.makeTemporaryFile(io.readStandardInput());
    if (!file.ok()) return failed("open: " + file.error());
    targets.push_back({*file, false});
  }

  std::vector<Opened> opened;
  if (command.reveal) {
    std::vector<std::string> paths;
    for (const auto& target : targets) {
      if (!target.url) {
        paths.push_back(target.text);
      } else if (const auto path = filePathOfURL(target.text)) {
        paths.push_back(*path);
      } else {
        return failed("open: cannot reveal " + target.text + ": it is no file");
      }
    }
    if (paths.empty()) return failed(std::string("open: -R needs the files to reveal\n") + openUsage);
    if (auto status = services.reveal(paths); !status.ok()) return failed(status.error());
    return 0;
  }

  if (application) {
    foundation::Result<Opened> result = foundation::fail("");
    if (targets.empty()) {
      result = services.openApplication(application->path, options);
    } else {
      std::vector<std::string> urls;
      for (const auto& target : targets) urls.push_back(target.url ? target.text : fileURLOf(target.text));
      result = services.openURLsWith(*application, urls, options);
    }
    if (!result.ok()) return failed(result.error());
    opened.push_back(*result);
  } else {
    for (const auto& target : targets) {
      auto result = target.url ? services.openURL(target.text) : services.openFile(target.text, options);
      if (!result.ok()) return failed(result.error());
      opened.push_back(*result);
    }
  }

  if (command.wait)
    for (const auto& one : opened) {
      if (one.launched) io.waitWhileRunning(*one.launched);
      if (one.receiver && one.receiver != one.launched) io.waitWhileRunning(*one.receiver);
    }
  return 0;
}

int openMain(const std::vector<std::string>& arguments, LaunchServices& services, const OpenIO& io,
             std::ostream& errors) {
  auto command = parseOpenArguments(arguments);
  if (!command.ok()) {
    if (!command.error().empty()) errors << command.error() << "\n";
    errors << openUsage;
    return 1;
  }
  return runOpen(*command, services, io, errors);
}

}  // namespace macsim::workspace
