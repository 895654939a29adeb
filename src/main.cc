// hit-counter: counts one page hit per run, or, as "hit-counter --set N" run
// by the administrator, sets the count to N by hand. Every other argument,
// the environment and standard input are ignored; everything the run has to
// show goes to standard output in one write, after the counter file's lock
// has been let go, and a failure's cause goes to standard error in one line.
#include <string.h>

#include "counter_location.h"
#include "hit_run.h"
#include "platform.h"

int main(int argc, char** argv) {
  platform::PrepareProcess();
  hit::Output out;
  hit::Output log;
  // Only the first argument is looked at, and only for the one option: a
  // server-side include passes none, and anything else stays a hit.
  const bool set = argc > 1 && strcmp(argv[1], hit::kSetOption) == 0;
  int status =
      set ? hit::RunSet(HC_PATH(HIT_COUNTER_FILE), "hit-counter", argc - 2, argv + 2, &out, &log)
          : hit::RunHit(HC_PATH(HIT_COUNTER_FILE), "hit-counter", &out, &log);
  platform::WriteStdout(out.data(), out.size());
  if (log.size() > 0) platform::WriteStderr(log.data(), log.size());
  return status;
}
