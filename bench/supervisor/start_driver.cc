// The supervisor's start as the shipped program runs it, with its fixed paths moved under a
// benchmark root: start_driver ROOT PROGRAM (PROGRAM stands for the supervisor inside the bundle).
#include <string>

#include "supervisor/context.h"
#include "supervisor/startup.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const std::string root = argv[1];
  supervisor::Context context = supervisor::systemContext();
  context.paths = supervisor::pathsUnder(root + "/Library/Application Support/Vesprin Server",
                                         root + "/Library/Logs/Vesprin Server");
  const std::string program = argv[2];
  context.ownExecutable = [program] { return program; };
  return supervisor::runSupervisor(context);
}
