// What `macsim run` does with the caller's terminal: a program inside never gets it. When a
// standard descriptor is a terminal, the program gets a pseudo-terminal of the sandbox instead
// (its controlling terminal, in a session of its own), and this process relays between the two,
// as `su --pty` does: input from the caller's terminal, output back, window-size changes on,
// signals to the program. Input is relayed only while this process is in the terminal's
// foreground; an interactive caller's terminal (input and output on a terminal) is in raw mode
// meanwhile, while one whose output goes elsewhere (a test runner's, say) keeps its modes and
// passes whole lines.
#pragma once

#include <sys/types.h>

#include "foundation/result.h"
#include "foundation/unique_fd.h"

namespace macsim {

// Which of the standard descriptors (0, 1, 2) are terminals.
struct StandardTerminals {
  bool in = false;
  bool out = false;
  bool err = false;
  bool any() const { return in || out || err; }
  // Input and output on terminals: the caller's terminal is relayed in raw mode.
  bool interactive() const { return in && (out || err); }
  bool is(int fd) const { return fd == 0 ? in : fd == 1 ? out : fd == 2 ? err : false; }
};

StandardTerminals standardTerminals();

struct Pty {
  foundation::UniqueFd master;
  foundation::UniqueFd slave;
};

// A new pseudo-terminal from the devpts instance at /dev/pts (its ptmx must be the kernel's
// multiplexer, 5:2), the slave end opened through the master (TIOCGPTPEER) and given the modes
// and window size of the caller's terminal `terminal`; without echo unless `echo` (the
// caller's terminal echoes what it passes as whole lines itself).
foundation::Result<Pty> openPty(int terminal, bool echo);

// In the forked program, before it changes user: a session of its own with `slave` as its
// controlling terminal, standing in for each standard descriptor that was a terminal.
foundation::Status attachToPty(int slave, const StandardTerminals& terminals);

// The signals the supervision of a program handles; block them before forking it (the program
// unblocks them) so that none is lost in between.
void blockSupervisedSignals();
void unblockSupervisedSignals();

// Waits for `child` to end, passing SIGTERM, SIGHUP, SIGINT and SIGQUIT on to it, and with a
// pty (`master` valid) relaying as described above; the caller's terminal modes are restored
// before it returns. The child's wait status.
int superviseChild(pid_t child, const foundation::UniqueFd& master,
                   const StandardTerminals& terminals);

}  // namespace macsim
