// The FastCGI responder's loop, batches and answers, answering every request
// with the fixed fragment of six digit pictures and counting nothing: what
// hit-counter-fcgi costs beside its counting.
#include "fragment.h"
#include "responder.h"

int main() {
  platform::PrepareProcess();
  return responder::Serve(responder::HandedListeners(), HC_PATH("/nonexistent"),
                          HC_PATH("/nonexistent"), "fixed-responder", BENCH_FRAGMENT);
}
