#include "macsim/sandbox/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "foundation/errors.h"

namespace macsim {

namespace {

using foundation::fail;
using foundation::UniqueFd;

constexpr int forwardedSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

sigset_t supervisedSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGWINCH);
  for (int s : forwardedSignals) sigaddset(&set, s);
  return set;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The caller's terminal that stands for all of them: modes and window size come from it.
int firstTerminal(const StandardTerminals& terminals) {
  for (int fd : {0, 1, 2})
    if (terminals.is(fd)) return fd;
  return -1;
}

// Where the program's terminal output goes: the caller's output terminal, else its error
// terminal, else its input terminal when that is open for writing (the echo of what is typed).
int outputFor(const StandardTerminals& terminals) {
  if (terminals.out) return 1;
  if (terminals.err) return 2;
  if (terminals.in) {
    const int flags = ::fcntl(0, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) return 0;
  }
  return -1;
}

// Whether reading the input terminal and changing its modes is ours to do now: it is not our
// controlling terminal (no job control applies), or our process group is in its foreground.
bool ownsInput() {
  const pid_t session = ::tcgetsid(0);
  if (session < 0 || session != ::getsid(0)) return true;
  return ::tcgetpgrp(0) == ::getpgrp();
}

// The caller's input terminal in raw mode while we relay it, and as it was afterwards.
class RawMode {
 public:
  ~RawMode() { restore(); }
  void set() {
    if (saved_) return;
    termios current {};
    if (::tcgetattr(0, &current) != 0) return;
    termios raw = current;
    ::cfmakeraw(&raw);
    if (::tcsetattr(0, TCSADRAIN, &raw) == 0) saved_ = current;
  }
  void restore() {
    if (!saved_) return;
    // Put back even from the background, where the terminal would stop us for it.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTTOU, &ignore, &previous);
    ::tcsetattr(0, TCSADRAIN, &*saved_);
    ::sigaction(SIGTTOU, &previous, nullptr);
    saved_.reset();
  }

 private:
  std::optional<termios> saved_;
};

void copyWindowSize(int from, int to) {
  winsize size {};
  if (from >= 0 && ::ioctl(from, TIOCGWINSZ, &size) == 0) ::ioctl(to, TIOCSWINSZ, &size);
}

void forward(pid_t child, int signal) {
  // As the terminal would: to the program's process group, or to the program when it left it.
  if (::kill(-child, signal) != 0) ::kill(child, signal);
}

}  // namespace

StandardTerminals standardTerminals() {
  return {::isatty(0) == 1, ::isatty(1) == 1, ::isatty(2) == 1};
}

foundation::Result<Pty> openPty(int terminal, bool echo) {
  UniqueFd master{::open("/dev/pts/ptmx", O_RDWR | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC)};
  if (!master.valid()) return fail(foundation::errnoMessage("open /dev/pts/ptmx"));
  struct stat st {};
  if (::fstat(master.get(), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != makedev(5, 2))
    return fail("/dev/pts/ptmx is not the pseudo-terminal multiplexer");
  int unlock = 0;
  if (::ioctl(master.get(), TIOCSPTLCK, &unlock) != 0)
    return fail(foundation::errnoMessage("unlock the pseudo-terminal"));
  UniqueFd slave{::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC)};
  if (!slave.valid()) return fail(foundation::errnoMessage("open the pseudo-terminal"));
  termios modes {};
  if (terminal >= 0 && ::tcgetattr(terminal, &modes) == 0) {
    if (!echo) modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    ::tcsetattr(slave.get(), TCSANOW, &modes);
  }
  copyWindowSize(terminal, master.get());
  const int flags = ::fcntl(master.get(), F_GETFL);
  ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK);
  return Pty{std::move(master), std::move(slave)};
}

foundation::Status attachToPty(int slave, const StandardTerminals& terminals) {
  if (::setsid() < 0) return fail(foundation::errnoMessage("setsid"));
  if (::ioctl(slave, TIOCSCTTY, 0) != 0) return fail(foundation::errnoMessage("take the terminal"));
  for (int fd : {0, 1, 2}) {
    if (terminals.is(fd) && ::dup2(slave, fd) < 0) return fail(foundation::errnoMessage("dup2"));
  }
  return {};
}

void blockSupervisedSignals() {
  const sigset_t set = supervisedSet();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

void unblockSupervisedSignals() {
  const sigset_t set = supervisedSet();
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int superviseChild(pid_t child, const UniqueFd& master, const StandardTerminals& terminals) {
  const sigset_t set = supervisedSet();
  UniqueFd signals{::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK)};
  const bool relay = master.valid();
  const int terminal = firstTerminal(terminals);
  int output = relay ? outputFor(terminals) : -1;
  if (relay) ::signal(SIGPIPE, SIG_IGN);
  RawMode raw;
  const bool rawInput = terminals.interactive();
  std::string pending;  // typed, not yet taken by the pty
  bool inputOpen = relay && terminals.in;
  bool masterOpen = relay;
  std::optional<int> status;

  auto drainMaster = [&] {
    char buffer[16384];
    while (masterOpen) {
      const ssize_t n = ::read(master.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        masterOpen = false;  // EIO: nothing holds the program's end any more
        return;
      }
      // When nobody reads our output any more, the program's further output is dropped.
      if (output >= 0 && !writeAll(output, buffer, static_cast<std::size_t>(n))) output = -1;
    }
  };

  while (!status) {
    const bool reading = inputOpen && pending.empty() && ownsInput();
    if (rawInput && inputOpen && reading) raw.set();
    else if (inputOpen) raw.restore();
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {signals.get(), POLLIN, 0};
    const nfds_t masterSlot = count;
    if (masterOpen) fds[count++] = {master.get(), static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
    const nfds_t inputSlot = count;
    if (reading) fds[count++] = {0, POLLIN, 0};
    // While input is relayed, look again now and then whether we are still in the foreground.
    const int ready = ::poll(fds, count, inputOpen ? 250 : -1);
    if (ready < 0 && errno != EINTR) {
      // Nothing left to relay with: at least wait for the program.
      int waited = 0;
      while (::waitpid(child, &waited, 0) < 0 && errno == EINTR) {
      }
      status = waited;
      break;
    }

    signalfd_siginfo info {};
    while (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const int signal = static_cast<int>(info.ssi_signo);
      if (signal == SIGWINCH) {
        if (relay) copyWindowSize(terminal, master.get());
      } else if (signal != SIGCHLD) {
        forward(child, signal);
      }
    }
    int waited = 0;
    const pid_t ended = ::waitpid(child, &waited, WNOHANG);
    if (ended == child) status = waited;
    else if (ended < 0 && errno != EINTR) status = 1 << 8;  // not ours to wait for: exit 1

    if (ready <= 0) continue;
    if (masterOpen && (fds[masterSlot].revents & (POLLIN | POLLHUP | POLLERR)) != 0) drainMaster();
    if (masterOpen && !pending.empty() && (fds[masterSlot].revents & POLLOUT) != 0) {
      const ssize_t n = ::write(master.get(), pending.data(), pending.size());
      if (n > 0) pending.erase(0, static_cast<std::size_t>(n));
    }
    if (reading && inputSlot < count && (fds[inputSlot].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buffer[4096];
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n > 0) {
        pending.assign(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        inputOpen = false;
        // The end of input typed on a terminal that passes whole lines: the program's end of
        // file, as its own terminal spells it.
        termios modes {};
        if (n == 0 && !rawInput && ::tcgetattr(master.get(), &modes) == 0)
          pending.assign(1, static_cast<char>(modes.c_cc[VEOF]));
      }
    }
  }
  // What the program wrote before it ended is still in the pty.
  drainMaster();
  raw.restore();
  return status.value_or(0);
}

}  // namespace macsim
