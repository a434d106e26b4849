// /usr/bin/codesign of the simulated Mac.
//   codesign -s KEYFILE|- [-i identifier] [--team TEAM] [-f] [-v] path...
//   codesign -v|--verify [-v...] [--deep] [--strict] [-R requirement] [--anchors DIR] path...
//   codesign -d [-v...] [--verbose[=N]] path...
//   codesign --remove-signature path...
//   codesign --generate-key DIR
// Signing takes a key file where the real tool takes an identity ("-" signs ad hoc, as there);
// --team, --generate-key and --anchors (the directory of trusted public keys) are this
// stand-in's own, for the build and tests. Options are parsed as codesign parses them: short
// options cluster ("-dv"), "--name=value" for optional values, and parsing stops at the first
// path.
#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "macsim/tools/codesign/commands.h"

namespace {

constexpr int usageStatus = 2;

int usage() {
  std::fputs(
      "Usage: codesign -s keyfile|- [-i identifier] [--team team] [-fv] path ...\n"
      "       codesign -v [--deep] [--strict] [-R requirement] [--anchors dir] [-v] path ...\n"
      "       codesign -d [-v] path ...\n"
      "       codesign --remove-signature path ...\n"
      "       codesign --generate-key dir\n",
      stderr);
  return usageStatus;
}

void print(const std::vector<std::string>& lines) {
  for (const auto& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
}

bool validTeam(const std::string& team) {
  return team.size() == 10 && std::all_of(team.begin(), team.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

enum LongOnly {
  optVerify = 256,
  optVerbose,
  optDeep,
  optStrict,
  optNoStrict,
  optTeam,
  optAnchors,
  optGenerateKey,
  optRemoveSignature,
};

}  // namespace

int main(int argc, char** argv) {
  static const option longOptions[] = {
      {"sign", required_argument, nullptr, 's'},
      {"identifier", required_argument, nullptr, 'i'},
      {"force", no_argument, nullptr, 'f'},
      {"display", no_argument, nullptr, 'd'},
      {"test-requirement", required_argument, nullptr, 'R'},
      {"verify", no_argument, nullptr, optVerify},
      {"verbose", optional_argument, nullptr, optVerbose},
      {"deep", no_argument, nullptr, optDeep},
      {"strict", optional_argument, nullptr, optStrict},
      {"no-strict", no_argument, nullptr, optNoStrict},
      {"team", required_argument, nullptr, optTeam},
      {"anchors", required_argument, nullptr, optAnchors},
      {"generate-key", required_argument, nullptr, optGenerateKey},
      {"remove-signature", no_argument, nullptr, optRemoveSignature},
      {nullptr, 0, nullptr, 0},
  };
  std::optional<std::string> signer, requirementArgument, generateDir;
  macsim::codesign::SignOptions signOptions;
  macsim::codesign::VerifyOptions verifyOptions;
  bool display = false, verifyOperation = false, removeOperation = false;
  int vCount = 0;
  std::optional<int> verboseLevel;
  int c;
  while ((c = ::getopt_long(argc, argv, "+s:i:fdvR:", longOptions, nullptr)) != -1) {
    switch (c) {
      case 's': signer = optarg; break;
      case 'i': signOptions.identifier = std::string(optarg); break;
      case 'f': signOptions.force = true; break;
      case 'd': display = true; break;
      case 'v': ++vCount; break;
      case 'R': requirementArgument = optarg; break;
      case optVerify: verifyOperation = true; break;
      case optVerbose:
        if (optarg) verboseLevel = std::atoi(optarg);
        else ++vCount;
        break;
      case optDeep: verifyOptions.deep = true; break;
      case optStrict: verifyOptions.strict = true; break;
      case optNoStrict: verifyOptions.strict = false; break;
      case optTeam: signOptions.team = optarg; break;
      case optAnchors: verifyOptions.anchorsDirectory = optarg; break;
      case optGenerateKey: generateDir = optarg; break;
      case optRemoveSignature: removeOperation = true; break;
      default: return usage();
    }
  }
  const std::vector<std::string> paths(argv + optind, argv + argc);

  // Exactly one operation; a -v without another one is the verification.
  const int operations = (signer ? 1 : 0) + (display ? 1 : 0) + (verifyOperation ? 1 : 0) +
                         (removeOperation ? 1 : 0) + (generateDir ? 1 : 0);
  if (operations > 1) return usage();
  int verbose = vCount;
  if (operations == 0) {
    if (vCount == 0) return usage();
    verifyOperation = true;
    verbose = vCount - 1;
  }
  if (verboseLevel) verbose = *verboseLevel;

  if (generateDir) {
    if (!paths.empty()) return usage();
    const auto made = macsim::codesign::ensureKeyFiles(*generateDir);
    if (!made) {
      std::fprintf(stderr, "codesign: %s\n", made.error().c_str());
      return 1;
    }
    return 0;
  }
  if (paths.empty()) return usage();

  int status = 0;
  if (signer) {
    if (*signer != "-") {
      signOptions.key = macsim::codesign::readSecretKeyFile(*signer);
      if (!signOptions.key) {
        std::fprintf(stderr, "%s: no identity found\n", signer->c_str());
        return 1;
      }
    }
    if (!signOptions.team.empty() && !validTeam(signOptions.team)) {
      std::fprintf(stderr, "codesign: invalid team identifier \"%s\"\n", signOptions.team.c_str());
      return 1;
    }
    for (const auto& path : paths) {
      const auto signedIt = macsim::codesign::sign(path, signOptions);
      if (!signedIt) {
        std::fprintf(stderr, "%s\n", signedIt.error().c_str());
        status = 1;
      } else if (verbose > 0) {
        std::fprintf(stderr, "%s: signed\n", path.c_str());
      }
    }
    return status;
  }

  if (removeOperation) {
    for (const auto& path : paths) {
      const auto removed = macsim::codesign::removeSignature(path);
      if (!removed) {
        std::fprintf(stderr, "%s\n", removed.error().c_str());
        status = 1;
      }
    }
    return status;
  }

  if (display) {
    for (const auto& path : paths) {
      const auto outcome = macsim::codesign::display(path, verbose);
      print(outcome.messages);
      status = std::max(status, outcome.status);
    }
    return status;
  }

  verifyOptions.verbose = verbose;
  if (requirementArgument) {
    auto requirement = macsim::codesign::requirementFromArgument(*requirementArgument);
    if (!requirement) {
      std::fprintf(stderr, "%s\n", requirement.error().c_str());
      return 1;
    }
    verifyOptions.requirement = std::move(*requirement);
  }
  for (const auto& path : paths) {
    const auto outcome = macsim::codesign::verify(path, verifyOptions);
    print(outcome.messages);
    status = std::max(status, outcome.status);
  }
  return status;
}
