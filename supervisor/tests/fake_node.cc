// Stands in for the payload's runtime. Appends what it was started with to <own path>.record:
// argv, environment and whether SIGPIPE is ignored always; for the service daemon also its umask
// and where descriptors 1 and 2 point. Run as the isolation check (second argument "run") it prints its script file.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace {

void list(FILE* out, const char* name, char** items) {
  fputs(name, out);
  fputc(' ', out);
  for (char** item = items; *item; ++item) fprintf(out, "[%s]", *item);
  fputc('\n', out);
}

void descriptor(FILE* out, int fd) {
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  target[n > 0 ? n : 0] = '\0';
  fprintf(out, "fd%d %s\n", fd, target);
}

}  // namespace

int main(int argc, char** argv) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 8 - 1);
  if (n <= 0) return 70;
  self[n] = '\0';
  strcat(self, ".record");
  FILE* record = fopen(self, "a");
  if (!record) return 71;
  list(record, "argv", argv);
  list(record, "env", environ);
  struct sigaction action {};
  sigaction(SIGPIPE, nullptr, &action);
  fprintf(record, "sigpipe %s\n", action.sa_handler == SIG_IGN ? "ignored" : "default");
  const bool qualify = argc == 3 && strcmp(argv[2], "run") == 0;
  if (!qualify) {
    const mode_t mask = umask(0);
    fprintf(record, "umask %04o\n", static_cast<unsigned>(mask));
    descriptor(record, 1);
    descriptor(record, 2);
  }
  fclose(record);
  if (!qualify) {
    fputs("daemon started\n", stdout);
    return 0;
  }
  FILE* script = fopen(argv[1], "r");
  if (!script) return 72;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, script)) > 0) fwrite(buffer, 1, got, stdout);
  fclose(script);
  return 3;
}
