// /usr/bin/osascript of the simulated Mac: osascript -e SCRIPT [-e SCRIPT…]. The lines are
// joined with line feeds and run as one script; the only script it runs is the authorization
// statement (see authorization/statement.h).
#include <cstdio>
#include <string>

#include "macsim/tools/authorization/runner.h"

int main(int argc, char** argv) {
  std::string script;
  bool haveScript = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-e" && i + 1 < argc) {
      if (haveScript) script += '\n';
      script += argv[++i];
      haveScript = true;
    } else {
      std::fputs("usage: osascript -e statement [-e statement ...]\n", stderr);
      return 1;
    }
  }
  if (!haveScript) {
    std::fputs("usage: osascript -e statement [-e statement ...]\n", stderr);
    return 1;
  }
  const auto error = macsim::authorization::runScript(script);
  if (!error) return 0;
  std::fputs(macsim::authorization::osascriptReport(script, *error).c_str(), stderr);
  return 1;
}
