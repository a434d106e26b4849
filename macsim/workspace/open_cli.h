// /usr/bin/open: its command line, and running it on Launch Services.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"
#include "macsim/workspace/launch_services.h"

namespace macsim::workspace {

struct OpenCommand {
  struct Item {
    std::string text;
    bool url = false;  // given with -u: a URL whatever is on disk
  };
  std::vector<Item> items;
  std::optional<std::string> application;       // -a
  std::optional<std::string> bundleIdentifier;  // -b
  bool reveal = false;           // -R
  bool newInstance = false;      // -n
  bool wait = false;             // -W
  bool background = false;       // -g
  bool hide = false;             // -j
  bool fresh = false;            // -F
  bool textEdit = false;         // -e
  bool textEditor = false;       // -t
  bool fromStandardInput = false;  // -f
  bool headers = false;          // -h
  std::optional<std::string> sdk;  // -s
  std::vector<std::string> arguments;    // after --args
  std::vector<std::string> environment;  // --env
  std::optional<std::string> standardInput, standardOutput, standardError;
};

// The usage text open prints with a usage error.
extern const char* const openUsage;

// Parses open's arguments (without argv[0]) as getopt_long does: options and names in any
// order, "--" ends the options, everything after "--args" goes to the application. Fails with
// the message to print before the usage ("open: unknown option -- z"); an empty message means
// only the usage (no names and no application).
foundation::Result<OpenCommand> parseOpenArguments(const std::vector<std::string>& arguments);

// What open needs from outside Launch Services.
struct OpenIO {
  std::function<std::string()> readStandardInput;  // -f
  // Makes a file holding `text` for -f; answers its path.
  std::function<foundation::Result<std::string>(const std::string& text)> makeTemporaryFile;
  // Blocks while `pid` runs (-W).
  std::function<void(pid_t pid)> waitWhileRunning;
};

// Runs `command`: every name is checked before anything is opened. Messages go to `errors`,
// one line each; answers the exit status (0, or 1 for any failure, as open does).
int runOpen(const OpenCommand& command, LaunchServices& services, const OpenIO& io, std::ostream& errors);

// open's whole life: parse, run, report; answers the exit status.
int openMain(const std::vector<std::string>& arguments, LaunchServices& services, const OpenIO& io,
             std::ostream& errors);

}  // namespace macsim::workspace
