// /usr/bin/codesign of the simulated Mac.
//   codesign -d [-v...] [--verbose=N] PATH...
//   codesign --verify|-v [--deep] [--strict] [-R REQUIREMENT] [--anchors DIR] PATH...
//   codesign --sign KEYFILE [--identifier ID] [--team TEAM] [-f] BUNDLE...
//   codesign --generate-key DIR
// Signing takes a key file where the real tool takes an identity; --generate-key and
// --anchors (the directory of trusted public keys) are this stand-in's own, for the build and
// tests.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "macsim/tools/codesign.h"

namespace {

int usage() {
  std::fputs(
      "Usage: codesign -s keyfile [-i identifier] [--team team] [-f] path ...\n"
      "       codesign -v [--deep] [--strict] [-R requirement] [--anchors dir] path ...\n"
      "       codesign -d [-v] path ...\n"
      "       codesign --generate-key dir\n",
      stderr);
  return 2;
}

void print(const std::vector<std::string>& lines) {
  for (const auto& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
}

bool validTeam(const std::string& team) {
  if (team.size() != 10) return false;
  for (const char c : team)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool displayMode = false, verifyMode = false;
  int verbose = 0;
  std::optional<std::string> keyFile, identifier, team, requirementText, generateDir;
  macsim::codesign::VerifyOptions verifyOptions;
  std::vector<std::string> paths;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (arg == "--sign" || arg == "-s") {
      if (!(keyFile = next())) return usage();
    } else if (arg == "--identifier" || arg == "-i") {
      if (!(identifier = next())) return usage();
    } else if (arg == "--team") {
      if (!(team = next())) return usage();
    } else if (arg == "--anchors") {
      const auto dir = next();
      if (!dir) return usage();
      verifyOptions.anchorsDirectory = *dir;
    } else if (arg == "--generate-key") {
      if (!(generateDir = next())) return usage();
    } else if (arg == "-R" || arg == "--test-requirement") {
      if (!(requirementText = next())) return usage();
    } else if (arg == "--verify") {
      verifyMode = true;
    } else if (arg == "--display") {
      displayMode = true;
    } else if (arg == "--deep") {
      verifyOptions.deep = true;
    } else if (arg == "--strict" || arg.rfind("--strict=", 0) == 0 || arg == "--force" ||
               arg == "--no-strict") {
      // Strictness is this stand-in's only mode; forcing only matters for re-signing, which
      // always replaces the seal.
    } else if (arg == "--verbose") {
      ++verbose;
    } else if (arg.rfind("--verbose=", 0) == 0) {
      verbose += std::atoi(arg.c_str() + 10);
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
      for (std::size_t k = 1; k < arg.size(); ++k) {
        if (arg[k] == 'd') displayMode = true;
        else if (arg[k] == 'v') ++verbose;
        else if (arg[k] == 'f') continue;
        else return usage();
      }
    } else if (arg.rfind("--", 0) == 0) {
      std::fprintf(stderr, "codesign: unrecognized option `%s'\n", arg.c_str());
      return usage();
    } else {
      paths.push_back(arg);
    }
  }

  if (generateDir) {
    std::string error;
    if (!macsim::codesign::ensureKeyFiles(*generateDir, error)) {
      std::fprintf(stderr, "codesign: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  if (paths.empty()) return usage();

  if (keyFile) {
    const auto key = macsim::codesign::readSecretKeyFile(*keyFile);
    if (!key) {
      std::fprintf(stderr, "%s: no identity found\n", keyFile->c_str());
      return 1;
    }
    if (team && !validTeam(*team)) {
      std::fprintf(stderr, "codesign: invalid team identifier \"%s\"\n", team->c_str());
      return 1;
    }
    int status = 0;
    for (const auto& path : paths) {
      const auto id = identifier ? identifier
                                 : macsim::codesign::infoPlistString(path, "CFBundleIdentifier");
      std::string error;
      if (!id || id->empty()) {
        std::fprintf(stderr, "%s: no identifier given and none in Info.plist\n", path.c_str());
        status = 1;
      } else if (!macsim::codesign::signBundle(path, *key, *id, team.value_or(""), error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        status = 1;
      }
    }
    return status;
  }

  if (displayMode) {
    int status = 0;
    for (const auto& path : paths) {
      const auto outcome = macsim::codesign::display(path);
      print(outcome.messages);
      status = std::max(status, outcome.status);
    }
    return status;
  }

  if (verifyMode || verbose > 0) {
    // A lone -v selects verification; further ones make it talk.
    verifyOptions.verbose = verifyMode ? verbose : verbose - 1;
    if (requirementText) {
      std::string error;
      verifyOptions.requirement = macsim::codesign::parseRequirement(*requirementText, error);
      if (!verifyOptions.requirement) {
        std::fprintf(stderr, "%s: %s\n", requirementText->c_str(), error.c_str());
        return 1;
      }
    }
    int status = 0;
    for (const auto& path : paths) {
      const auto outcome = macsim::codesign::verify(path, verifyOptions);
      print(outcome.messages);
      status = std::max(status, outcome.status);
    }
    return status;
  }
  return usage();
}
