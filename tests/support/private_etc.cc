// Runs a command in the tests' own mount namespace, over their own copy of
// /etc (accounts.h), for the tests written in shell: what they add to the
// account files there reaches no file of the machine's. The command finds
// the copy's device in HIT_COUNTER_PRIVATE_ETC, to check each file it
// writes against. Ends with 77, the tests' "skipped", where there is no
// such namespace (the run is not root's, or the kernel allows none).
//
//   private-etc COMMAND [ARGUMENT...]
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "accounts.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: private-etc COMMAND [ARGUMENT...]\n");
    return 2;
  }
  struct stat copy;
  if (!testing_support::PrivateAccountFiles() || stat("/etc", &copy) != 0) {
    fprintf(stderr,
            "private-etc: skipped: a copy of /etc of its own needs root and a mount "
            "namespace that maps every account\n");
    return 77;
  }
  setenv("HIT_COUNTER_PRIVATE_ETC", std::to_string(copy.st_dev).c_str(), 1);
  execvp(argv[1], argv + 1);
  perror(argv[1]);
  return 127;
}
