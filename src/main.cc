// hit-counter: counts one page hit per run. Arguments, environment and
// standard input are ignored; everything the run has to show goes to standard
// output in one write, after the counter file's lock has been let go, and a
// failure's cause goes to standard error in one line.
#include "counter_location.h"
#include "hit_run.h"
#include "platform.h"

int main() {
  platform::PrepareProcess();
  hit::Output out;
  hit::Output log;
  int status = hit::RunHit(HC_PATH(HIT_COUNTER_FILE), "hit-counter", &out, &log);
  platform::WriteStdout(out.data(), out.size());
  if (log.size() > 0) platform::WriteStderr(log.data(), log.size());
  return status;
}
