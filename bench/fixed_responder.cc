// The FastCGI responder's loop, batches and answers, answering every request
// with the fixed fragment of six digit pictures and counting nothing: what
// hit-counter-fcgi costs beside its counting.
//
// With HC_FIXED_FLUSH naming a file (the benchmark's, beside the counter
// file, on its disk), each batch with a hit first rewrites that file's six
// bytes in place and flushes it, as a count does, and counts nothing: the
// pace of one flush a batch that a count can at best keep, its own work
// aside.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "fragment.h"
#include "responder.h"

namespace {

int flushed = -1;

void FlushInstead() {
  if (pwrite(flushed, "123456", 6, 0) != 6 || fsync(flushed) != 0) {
    perror("fixed-responder: HC_FIXED_FLUSH");
    _exit(1);
  }
}

}  // namespace

int main() {
  platform::PrepareProcess();
  const char* file = getenv("HC_FIXED_FLUSH");
  if (file != nullptr) {
    flushed = open(file, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (flushed < 0) {
      perror(file);
      return 1;
    }
  }
  return responder::Serve(responder::HandedListeners(), HC_PATH("/nonexistent"),
                          HC_PATH("/nonexistent"), "fixed-responder", BENCH_FRAGMENT,
                          file != nullptr ? FlushInstead : nullptr);
}
