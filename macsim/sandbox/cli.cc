#include "macsim/sandbox/cli.h"

#include <charconv>

#include "macsim/sandbox/system_version.h"

namespace macsim {

namespace {

using foundation::fail;

bool validEnvironmentEntry(const std::string& entry) {
  const std::size_t equals = entry.find('=');
  if (equals == 0 || equals == std::string::npos) return false;
  for (std::size_t i = 0; i < equals; ++i) {
    const char c = entry[i];
    const bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Options of one subcommand: each takes a value; the first non-option is DIR.
struct Scanner {
  const std::vector<std::string>& args;
  std::size_t index = 1;
  std::string error;

  bool atEnd() const { return index >= args.size(); }
  const std::string& current() const { return args[index]; }
  // The value after option `name`, or absent (with error set) when missing.
  std::optional<std::string> value(const std::string& name) {
    if (index + 1 >= args.size()) {
      error = "option " + name + " needs a value";
      return std::nullopt;
    }
    index += 2;
    return args[index - 1];
  }
};

}  // namespace

foundation::Result<Command> parseCommandLine(const std::vector<std::string>& args,
                                             const std::string& defaultImage) {
  if (args.empty()) return fail("missing command");
  const std::string& name = args[0];
  Scanner scan{args, 1, {}};
  std::optional<std::string> dir;
  auto takeDir = [&]() -> bool {
    if (dir) {
      scan.error = "unexpected argument: " + scan.current();
      return false;
    }
    if (scan.current().empty()) {
      scan.error = "DIR must not be empty";
      return false;
    }
    dir = scan.current();
    ++scan.index;
    return true;
  };

  if (name == "create") {
    CreateCommand command{"", defaultImage, {}, std::nullopt, std::nullopt, defaultOsVersion};
    while (!scan.atEnd()) {
      const std::string& arg = scan.current();
      if (arg == "--app" || arg == "--image" || arg == "--password-file" || arg == "--owner-password-file" ||
          arg == "--os-version") {
        const auto v = scan.value(arg);
        if (!v) return fail(scan.error);
        if (v->empty()) return fail("option " + arg + " needs a value");
        if (arg == "--app") command.apps.push_back(*v);
        else if (arg == "--image") command.image = *v;
        else if (arg == "--password-file") command.passwordFile = *v;
        else if (arg == "--owner-password-file") command.ownerPasswordFile = *v;
        else if (!parseOsVersion(*v))
          return fail("--os-version needs a macOS version such as 15.0, 14.6.1 or 27.3, not: " + *v);
        else command.osVersion = *v;
      } else if (arg.starts_with("-")) {
        return fail("unknown option: " + arg);
      } else if (!takeDir()) {
        return fail(scan.error);
      }
    }
    if (!dir) return fail("create needs DIR");
    command.dir = *dir;
    return Command{command};
  }

  if (name == "start") {
    StartCommand command;
    while (!scan.atEnd()) {
      const std::string& arg = scan.current();
      if (arg == "--timeout") {
        const auto v = scan.value(arg);
        if (!v) return fail(scan.error);
        int seconds = 0;
        const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), seconds);
        if (ec != std::errc{} || end != v->data() + v->size() || seconds < 1 || seconds > 3600)
          return fail("--timeout needs whole seconds from 1 to 3600");
        command.timeoutSeconds = seconds;
      } else if (arg.starts_with("-")) {
        return fail("unknown option: " + arg);
      } else if (!takeDir()) {
        return fail(scan.error);
      }
    }
    if (!dir) return fail("start needs DIR");
    command.dir = *dir;
    return Command{command};
  }

  if (name == "run") {
    RunCommand command;
    bool program = false;
    while (!scan.atEnd()) {
      const std::string& arg = scan.current();
      if (arg == "--") {
        command.argv.assign(args.begin() + static_cast<long>(scan.index) + 1, args.end());
        program = true;
        break;
      }
      if (arg == "--user" || arg == "--env" || arg == "--cwd") {
        const auto v = scan.value(arg);
        if (!v) return fail(scan.error);
        if (arg == "--user") {
          if (v->empty()) return fail("--user needs a name");
          command.user = *v;
        } else if (arg == "--env") {
          if (!validEnvironmentEntry(*v)) return fail("--env needs NAME=VALUE, not: " + *v);
          command.environment.push_back(*v);
        } else {
          if (!v->starts_with("/")) return fail("--cwd needs an absolute path");
          command.cwd = *v;
        }
      } else if (arg.starts_with("-")) {
        return fail("unknown option: " + arg);
      } else if (!takeDir()) {
        return fail(scan.error);
      }
    }
    if (!dir) return fail("run needs DIR");
    if (!program || command.argv.empty() || command.argv[0].empty())
      return fail("run needs -- PROGRAM [ARGS…]");
    command.dir = *dir;
    return Command{command};
  }

  if (name == "stop" || name == "destroy" || name == "address") {
    while (!scan.atEnd()) {
      if (scan.current().starts_with("-")) return fail("unknown option: " + scan.current());
      if (!takeDir()) return fail(scan.error);
    }
    if (!dir) return fail(name + " needs DIR");
    if (name == "stop") return Command{StopCommand{*dir}};
    if (name == "address") return Command{AddressCommand{*dir}};
    return Command{DestroyCommand{*dir}};
  }

  return fail("unknown command: " + name);
}

const char* usageText() {
  return "usage: macsim create DIR [--image PATH] [--app PATH]... [--password-file FILE]\n"
         "                  [--owner-password-file FILE] [--os-version X.Y[.Z]]\n"
         "       macsim start DIR [--timeout SECONDS]\n"
         "       macsim run DIR [--user NAME] [--env NAME=VALUE]... [--cwd PATH] -- PROGRAM "
         "[ARGS...]\n"
         "       macsim stop DIR\n"
         "       macsim destroy DIR\n"
         "       macsim address DIR\n";
}

}  // namespace macsim
