// A hosted service for the sandbox's own tests: reports who and where it runs, what it was
// given (its arguments, descriptor 3's socket) and whether the root service answered before it
// started, says it is ready on descriptor 4, then waits to be ended. With the marker file
// /private/var/db/macsim/fake-hosted-exit it ends at once instead, as a service that cannot
// start does.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "macsim/client/client.h"

extern char** environ;

// "ADDRESS:PORT listening" for a listening IPv4 socket at `fd`, else what it is not.
std::string socketAt(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  int listening = 0;
  socklen_t flag = sizeof listening;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sin_family != AF_INET)
    return "none";
  getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag);
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port)) + (listening ? " listening" : " bound");
}

int main(int argc, char** argv) {
  gid_t groups[32];
  const int count = getgroups(32, groups);
  std::string groupList;
  for (int i = 0; i < count; ++i) groupList += (i ? "," : "") + std::to_string(groups[i]);
  char cwd[PATH_MAX] = "?";
  if (getcwd(cwd, sizeof cwd) == nullptr) std::strcpy(cwd, "?");
  std::string fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.' || std::to_string(dirfd(dir)) == entry->d_name) continue;
      fds += std::string(fds.empty() ? "" : ",") + entry->d_name;
    }
    closedir(dir);
  }
  const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, macsim::client::fixedSocketPath);
  const bool answered = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? "," : "") + argv[i];
  std::printf("fake hosted uid=%d gid=%d groups=%s session-leader=%s cwd=%s fds=%s launchd=%s\n",
              static_cast<int>(getuid()), static_cast<int>(getgid()), groupList.c_str(),
              getsid(0) == getpid() ? "yes" : "no", cwd, fds.c_str(), answered ? "answered" : "silent");
  std::printf("args %s\nsocket %s\n", args.c_str(), socketAt(3).c_str());
  for (char** e = environ; *e != nullptr; ++e) std::printf("env %s\n", *e);
  std::fflush(stdout);
  if (access("/private/var/db/macsim/fake-hosted-exit", F_OK) == 0) {
    std::fprintf(stderr, "fake hosted: cannot read its state\n");
    return 1;
  }
  if (write(4, "ready\n", 6) != 6) return 2;
  close(4);
  while (true) pause();
}
