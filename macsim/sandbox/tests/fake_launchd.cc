// A root service for the sandbox's own tests: listens where the real one does, or misbehaves
// as marker files in its state directory ask.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "macsim/client/client.h"

int main() {
  std::printf("fake launchd uid=%d pid=%d\n", static_cast<int>(getuid()), static_cast<int>(getpid()));
  std::fflush(stdout);
  if (access("/private/var/db/macsim/fake-exit", F_OK) == 0) return 3;
  if (access("/private/var/db/macsim/fake-no-socket", F_OK) == 0) {
    while (true) pause();
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, macsim::client::fixedSocketPath);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(address.sun_path, 0666) != 0) {
    std::perror("fake launchd");
    return 1;
  }
  // A socket file nobody answers on yet.
  if (access("/private/var/db/macsim/fake-no-listen", F_OK) == 0) {
    while (true) pause();
  }
  if (listen(fd, 8) != 0) {
    std::perror("fake launchd");
    return 1;
  }
  while (true) {
    const int peer = accept(fd, nullptr, nullptr);
    if (peer >= 0) close(peer);
  }
}
