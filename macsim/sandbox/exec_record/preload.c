// Loaded into every dynamically linked program of a simulated Mac (its /etc/ld.so.preload):
// records each program as it starts, with the path it was run by, its arguments and its
// environment, one file per run in /private/var/log/macsim-exec-record (root's, 1733: everyone
// may add a file, nobody but root lists or reads another's); and each attempt to run a program
// that failed (a program that is not there), which no start records. A statically linked
// program is seen only as the ancestor of what it runs. Nothing here may disturb the program:
// failures to record are silent, errno is kept, and the code that runs between vfork and exec
// allocates nothing but with mmap and writes with plain system calls.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define RECORD_DIRECTORY "/private/var/log/macsim-exec-record"
#define MAX_ANCESTORS 64
#define MAX_RECORD (8u << 20)

typedef int (*execve_fn)(const char*, char* const[], char* const[]);
typedef int (*execvpe_fn)(const char*, char* const[], char* const[]);
typedef int (*spawn_fn)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                        char* const[], char* const[]);

static execve_fn real_execve;
static execvpe_fn real_execvpe;
static spawn_fn real_posix_spawn;
static spawn_fn real_posix_spawnp;

__attribute__((constructor)) static void resolve(void) {
  real_execve = (execve_fn)dlsym(RTLD_NEXT, "execve");
  real_execvpe = (execvpe_fn)dlsym(RTLD_NEXT, "execvpe");
  real_posix_spawn = (spawn_fn)dlsym(RTLD_NEXT, "posix_spawn");
  real_posix_spawnp = (spawn_fn)dlsym(RTLD_NEXT, "posix_spawnp");
}

struct buffer {
  char* data;
  size_t size, capacity;
};

static void put(struct buffer* b, const char* text, size_t n) {
  if (b->data == NULL || b->size + n > b->capacity) {
    b->size = b->capacity + 1;  // too long: nothing is written
    return;
  }
  memcpy(b->data + b->size, text, n);
  b->size += n;
}

// A field ends with a NUL, as in /proc/PID/cmdline.
static void field(struct buffer* b, const char* text) { put(b, text, strlen(text) + 1); }

static void number(struct buffer* b, unsigned long long value) {
  char digits[24];
  int i = sizeof digits;
  digits[--i] = '\0';
  do digits[--i] = (char)('0' + value % 10); while ((value /= 10) != 0);
  put(b, digits + i, sizeof digits - i);
}

static size_t count(char* const list[]) {
  size_t n = 0;
  if (list != NULL)
    while (list[n] != NULL) n++;
  return n;
}

static size_t length(char* const list[]) {
  size_t total = 0;
  for (size_t i = 0; list != NULL && list[i] != NULL; i++) total += strlen(list[i]) + 1;
  return total;
}

// The parent and start time (clock ticks since boot) of a process from /proc/PID/stat.
static int process_facts(pid_t pid, pid_t* parent, unsigned long long* start) {
  char path[48] = "/proc/";
  struct buffer name = {path, 6, sizeof path};
  number(&name, (unsigned long long)pid);
  name.size--;
  put(&name, "/stat", 6);
  int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[1024];
  ssize_t n = syscall(SYS_read, fd, text, sizeof text - 1);
  syscall(SYS_close, fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  char* p = strrchr(text, ')');
  if (p == NULL) return -1;
  // After the name: state (field 3), ppid (4), …, starttime (22).
  int fieldNumber = 2;
  unsigned long long values[23] = {0};
  for (p++; *p != '\0' && fieldNumber < 22;) {
    while (*p == ' ') p++;
    fieldNumber++;
    unsigned long long v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + (unsigned long long)(*p++ - '0');
    while (*p != ' ' && *p != '\0') p++;
    values[fieldNumber] = v;
  }
  if (fieldNumber < 22) return -1;
  *parent = (pid_t)values[4];
  *start = values[22];
  return 0;
}

// The interpreter a script names on its first line ("#!/bin/sh -e" → "/bin/sh"), else "".
static void interpreter(const char* path, char* out, size_t size) {
  out[0] = '\0';
  int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  char head[256];
  ssize_t n = syscall(SYS_read, fd, head, sizeof head - 1);
  syscall(SYS_close, fd);
  if (n < 3 || head[0] != '#' || head[1] != '!') return;
  head[n] = '\0';
  size_t i = 2, j = 0;
  while (head[i] == ' ' || head[i] == '\t') i++;
  while (head[i] != '\0' && head[i] != ' ' && head[i] != '\t' && head[i] != '\n' && j + 1 < size) out[j++] = head[i++];
  out[j] = '\0';
}

// Writes one record: its kind ("start" or "failed"), the process (its pid and start time; 0 0
// when unknown), the program, the
// interpreter its first line names, the arguments, the environment, then the chain of
// ancestors as pid, start time and program, nearest first.
static void record(const char* kind, pid_t pid, unsigned long long start, pid_t firstAncestor, const char* path,
                   char* const argv[], char* const envp[]) {
  const int saved = errno;
  const size_t capacity = 4096 + strlen(path) + length(argv) + length(envp) + MAX_ANCESTORS * 48;
  if (capacity > MAX_RECORD) goto done;
  void* memory = (void*)syscall(SYS_mmap, NULL, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) goto done;
  struct buffer b = {memory, 0, capacity};
  char script[200];
  interpreter(path, script, sizeof script);
  field(&b, "macsim-exec-record 1");
  field(&b, kind);
  number(&b, (unsigned long long)pid);
  number(&b, start);
  field(&b, path);
  field(&b, script);
  number(&b, count(argv));
  for (size_t i = 0; argv != NULL && argv[i] != NULL; i++) field(&b, argv[i]);
  number(&b, count(envp));
  for (size_t i = 0; envp != NULL && envp[i] != NULL; i++) field(&b, envp[i]);
  pid_t ancestors[MAX_ANCESTORS];
  unsigned long long starts[MAX_ANCESTORS];
  size_t n = 0;
  for (pid_t p = firstAncestor; p > 0 && n < MAX_ANCESTORS; n++) {
    pid_t parent;
    if (process_facts(p, &parent, &starts[n]) != 0) break;
    ancestors[n] = p;
    p = parent;
  }
  number(&b, n);
  for (size_t i = 0; i < n; i++) {
    number(&b, (unsigned long long)ancestors[i]);
    number(&b, starts[i]);
    // The program the ancestor runs now, for one whose own run is not in the record (a program
    // started from outside the simulated Mac).
    char link[48] = "/proc/";
    struct buffer ln = {link, 6, sizeof link};
    number(&ln, (unsigned long long)ancestors[i]);
    ln.size--;
    put(&ln, "/exe", 5);
    char exe[PATH_MAX];
    ssize_t len = syscall(SYS_readlinkat, AT_FDCWD, link, exe, sizeof exe - 1);
    if (len <= 0) {
      // Another user's: its first argument, which everyone may read.
      ln.size -= 4;
      put(&ln, "cmdline", 8);
      int fd = (int)syscall(SYS_openat, AT_FDCWD, link, O_RDONLY | O_CLOEXEC);
      len = fd < 0 ? 0 : syscall(SYS_read, fd, exe, sizeof exe - 1);
      if (fd >= 0) syscall(SYS_close, fd);
    }
    exe[len > 0 ? len : 0] = '\0';
    field(&b, exe);
  }
  if (b.size <= b.capacity) {
    // Named by the time, so that names sort in the order of the runs, and a random part.
    struct timespec now;
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
    unsigned long long nonce = 0;
    syscall(SYS_getrandom, &nonce, sizeof nonce, GRND_NONBLOCK);
    char name[160] = RECORD_DIRECTORY "/";
    struct buffer nb = {name, strlen(name), sizeof name};
    unsigned long long ns = (unsigned long long)now.tv_sec * 1000000000ull + (unsigned long long)now.tv_nsec;
    char digits[21];
    for (int i = 19; i >= 0; i--, ns /= 10) digits[i] = (char)('0' + ns % 10);
    digits[20] = '\0';
    put(&nb, digits, 20);
    put(&nb, "-", 1);
    number(&nb, nonce);
    if (nb.size <= nb.capacity) {
      int fd = (int)syscall(SYS_openat, AT_FDCWD, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        const char* p = b.data;
        size_t left = b.size;
        while (left > 0) {
          ssize_t w = syscall(SYS_write, fd, p, left);
          if (w <= 0) break;
          p += w;
          left -= (size_t)w;
        }
        syscall(SYS_close, fd);
      }
    }
  }
  syscall(SYS_munmap, memory, capacity);
done:
  errno = saved;
}

// A failed attempt to run PATH, made by this process (exec) or for a child it never had (spawn).
static void record_failure(pid_t pid, const char* path, char* const argv[], char* const envp[]) {
  pid_t parent = 0;
  unsigned long long start = 0;
  const pid_t self = (pid_t)syscall(SYS_getpid);
  if (process_facts(self, &parent, &start) != 0) parent = 0;
  if (pid == self) record("failed", self, start, parent, path, argv, envp);
  else record("failed", 0, 0, self, path, argv, envp);
}

// A list read from /proc/self (cmdline, environ): NUL-separated, into an array in `memory`.
static char** proc_list(const char* name, char* memory, size_t size) {
  char path[32] = "/proc/self/";
  strcat(path, name);
  int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULL;
  const size_t textSize = size / 2;
  size_t got = 0;
  for (;;) {
    ssize_t n = syscall(SYS_read, fd, memory + got, textSize - 1 - got);
    if (n <= 0) break;
    got += (size_t)n;
    if (got >= textSize - 1) break;
  }
  syscall(SYS_close, fd);
  memory[got] = '\0';
  char** list = (char**)(void*)(memory + ((textSize + 15) & ~(size_t)15));
  const size_t max = (size - ((textSize + 15) & ~(size_t)15)) / sizeof(char*) - 1;
  size_t n = 0;
  for (size_t i = 0; i < got && n < max; n++) {
    list[n] = memory + i;
    i += strlen(memory + i) + 1;
  }
  list[n] = NULL;
  return list;
}

__attribute__((constructor)) static void record_start(void) {
  const int saved = errno;
  const size_t size = 4u << 20;
  char* memory = (char*)syscall(SYS_mmap, NULL, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  char** argv = proc_list("cmdline", memory, size);
  char** envp = proc_list("environ", memory + size, size);
  // The path the program was run by; a program run through a descriptor by where it lies.
  const char* path = (const char*)getauxval(AT_EXECFN);
  char exe[PATH_MAX];
  if (path == NULL || path[0] != '/' || strncmp(path, "/dev/fd/", 8) == 0 || strncmp(path, "/proc/", 6) == 0) {
    ssize_t len = syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", exe, sizeof exe - 1);
    exe[len > 0 ? len : 0] = '\0';
    path = exe;
  }
  pid_t parent = 0;
  unsigned long long start = 0;
  const pid_t self = (pid_t)syscall(SYS_getpid);
  if (path[0] != '\0' && process_facts(self, &parent, &start) == 0)
    record("start", self, start, parent, path, argv, envp);
  syscall(SYS_munmap, memory, 2 * size);
  errno = saved;
}

// Where a PATH search finds FILE, as execvp looks: the first executable regular file.
static const char* search(const char* file, char* out, size_t size) {
  if (strchr(file, '/') != NULL) return file;
  const char* path = getenv("PATH");
  if (path == NULL) path = "/bin:/usr/bin";
  const size_t fileLength = strlen(file);
  for (const char* p = path;; p++) {
    const char* end = strchr(p, ':');
    size_t n = end != NULL ? (size_t)(end - p) : strlen(p);
    if (n == 0) n = 1, p = ".";
    if (n + 1 + fileLength + 1 <= size) {
      memcpy(out, p, n);
      out[n] = '/';
      memcpy(out + n + 1, file, fileLength + 1);
      struct stat st;
      if (stat(out, &st) == 0 && S_ISREG(st.st_mode) && access(out, X_OK) == 0) return out;
    }
    if (end == NULL) break;
    p = end;
  }
  return file;
}

int execve(const char* path, char* const argv[], char* const envp[]) {
  if (real_execve == NULL) resolve();
  const int result = real_execve(path, argv, envp);
  if (path != NULL) record_failure((pid_t)syscall(SYS_getpid), path, argv, envp);
  return result;
}

int execv(const char* path, char* const argv[]) { return execve(path, argv, environ); }

int execvpe(const char* file, char* const argv[], char* const envp[]) {
  if (real_execvpe == NULL) resolve();
  const int result = real_execvpe(file, argv, envp);
  char found[PATH_MAX];
  if (file != NULL && *file != '\0') record_failure((pid_t)syscall(SYS_getpid), search(file, found, sizeof found), argv, envp);
  return result;
}

int execvp(const char* file, char* const argv[]) { return execvpe(file, argv, environ); }

// The list forms: their arguments gathered into an array on the stack.
#define GATHER(first, list, extra)                       \
  va_list args;                                          \
  size_t n = 1;                                          \
  va_start(args, first);                                 \
  while (va_arg(args, char*) != NULL) n++;               \
  va_end(args);                                          \
  char* list[n + 1];                                     \
  va_start(args, first);                                 \
  list[0] = (char*)(first);                              \
  for (size_t i = 1; i <= n; i++) list[i] = va_arg(args, char*); \
  extra;                                                 \
  va_end(args)

int execl(const char* path, const char* arg, ...) {
  GATHER(arg, list, (void)0);
  return execve(path, list, environ);
}

int execlp(const char* file, const char* arg, ...) {
  GATHER(arg, list, (void)0);
  return execvpe(file, list, environ);
}

int execle(const char* path, const char* arg, ...) {
  GATHER(arg, list, char* const* envp = va_arg(args, char* const*));
  return execve(path, list, envp);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  if (real_posix_spawn == NULL) resolve();
  const int result = real_posix_spawn(pid, path, actions, attributes, argv, envp);
  if (result != 0 && path != NULL) record_failure(0, path, argv, envp);
  return result;
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  if (real_posix_spawnp == NULL) resolve();
  const int result = real_posix_spawnp(pid, file, actions, attributes, argv, envp);
  char found[PATH_MAX];
  if (result != 0 && file != NULL) record_failure(0, search(file, found, sizeof found), argv, envp);
  return result;
}
