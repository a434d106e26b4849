/* A dscl for the benchmark that answers every session record the way a real session account
   would: its number as read, a session full name, and a successful deletion. Kept minimal so
   the floor it sets is the cost of starting a process, as with the real tool. */
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[2], "-read") == 0) {
    const char* number = strrchr(argv[3], 's');
    number = number ? number + 1 : "";
    if (strcmp(argv[4], "RealName") == 0)
      printf("RealName:\n Vesprin session %s\n", number);
    else
      printf("%s: %s\n", argv[4], number);
    return 0;
  }
  if (argc == 4 && strcmp(argv[2], "-delete") == 0) return 0;
  fputs("DS Error: -14136 (eDSRecordNotFound)\n", stderr);
  return 56;
}
