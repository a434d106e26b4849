// The lifecycle operations of a simulated Mac. Each prints its own error text on standard error
// and returns the exit status of the macsim command (0 success, 1 failure).
#pragma once

#include "macsim/sandbox/cli.h"

namespace macsim {

int createSandbox(const CreateCommand& command);
int startSandbox(const StartCommand& command);
int runInSandbox(const RunCommand& command);
int stopSandbox(const StopCommand& command);
int destroySandbox(const DestroyCommand& command);
int printAddress(const AddressCommand& command);

}  // namespace macsim
