// The macsim command line, parsed without side effects.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/result.h"
#include "macsim/sandbox/system_version.h"

namespace macsim {

struct CreateCommand {
  std::string dir;
  std::string image;  // the compiled-in default unless --image was given
  std::vector<std::string> apps;
  std::optional<std::string> passwordFile;  // the console user's password: its first line
  std::optional<std::string> ownerPasswordFile;  // the hosted account owner's: its first line
  std::string osVersion = defaultOsVersion;  // a version parseOsVersion accepts
};

struct StartCommand {
  std::string dir;
  int timeoutSeconds = 20;  // for the root service's socket
};

struct RunCommand {
  std::string dir;
  std::string user = "root";
  std::vector<std::string> environment;  // NAME=VALUE, later entries win
  std::optional<std::string> cwd;
  std::vector<std::string> argv;  // PROGRAM ARGS…
};

struct StopCommand {
  std::string dir;
};

struct DestroyCommand {
  std::string dir;
};

struct AddressCommand {
  std::string dir;
};

using Command = std::variant<CreateCommand, StartCommand, RunCommand, StopCommand, DestroyCommand,
                             AddressCommand>;

// Parses argv[1…] of macsim; `defaultImage` is the image create lays over a new sandbox. The
// failure is the usage error.
foundation::Result<Command> parseCommandLine(const std::vector<std::string>& args,
                                             const std::string& defaultImage);

// The usage text printed with a usage error.
const char* usageText();

}  // namespace macsim
