// What a program run by macsim finds as its terminal, for the sandbox's own tests:
//   terminal_probe inject TEXT   pushes TEXT into the input of its standard input's terminal
//                                (TIOCSTI), as an attacker would, and says how that went
//   terminal_probe size          prints its terminal's size, then again after one SIGWINCH
//   terminal_probe escape PATH   as root, the classic way out of a chroot: a second chroot into
//                                a new directory while the working directory stays outside it,
//                                ".." walked up as far as it goes, then a chroot there; prints
//                                whether PATH (a path of the host) is then reachable
//   terminal_probe               prints "probe-ok"
#include <errno.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "inject" && argc > 2) {
    int failed = 0;
    for (const char* c = argv[2]; *c != '\0'; ++c)
      if (ioctl(0, TIOCSTI, c) != 0) failed = errno;
    std::printf("session-leader=%s inject=%s\n", getsid(0) == getpid() ? "yes" : "no",
                failed == 0 ? "ok" : std::strerror(failed));
    return 3;
  }
  if (mode == "size") {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGWINCH);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    winsize size{};
    ioctl(0, TIOCGWINSZ, &size);
    std::printf("size %d %d\n", size.ws_row, size.ws_col);
    std::fflush(stdout);
    int signal = 0;
    sigwait(&set, &signal);
    ioctl(0, TIOCGWINSZ, &size);
    std::printf("resized %d %d\n", size.ws_row, size.ws_col);
    return 0;
  }
  if (mode == "escape" && argc > 2) {
    char inner[] = "/tmp/escape.XXXXXX";
    if (mkdtemp(inner) == nullptr || chdir("/") != 0 || chroot(inner) != 0) {
      std::printf("chroot: %s\n", std::strerror(errno));
      return 2;
    }
    for (int i = 0; i < 256; ++i)
      if (chdir("..") != 0) break;
    if (chroot(".") != 0) {
      std::printf("chroot .: %s\n", std::strerror(errno));
      return 2;
    }
    struct stat st {};
    std::printf("%s\n", stat(argv[2], &st) == 0 ? "reached" : "not reached");
    return 0;
  }
  std::printf("probe-ok\n");
  return 0;
}
