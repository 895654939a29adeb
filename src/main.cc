// hit-counter: counts one page hit per run. Arguments, environment and
// standard input are ignored; everything the run has to say goes to standard
// output in one write, after the counter file's lock has been let go.
#include "counter_location.h"
#include "hit_run.h"
#include "platform.h"

int main() {
  static constexpr counter::CounterPaths kPaths = {HC_PATH(HIT_COUNTER_FILE),
                                                   HC_PATH(HIT_COUNTER_FILE ".tmp")};
  platform::PrepareProcess();
  hit::Output out;
  int status = hit::RunHit(kPaths, &out);
  platform::WriteStdout(out.data(), out.size());
  return status;
}
