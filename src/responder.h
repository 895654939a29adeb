// The FastCGI responder: the counter as a process that stays running and
// answers the web server's requests on the socket it was handed, counting
// the hits that come together in one locked section with one flush.
//
// One thread accepts connections and reads their records (fcgi_records.h);
// whole requests go to a second thread, which counts all those waiting in
// one CountHits and then answers each of them, only after the flush that
// covers its count has returned. While it counts, the next requests gather
// into the next batch, so batches grow with the load and a flush serves
// them all. Nothing of the count is kept between batches: each one finds,
// locks, reads and writes the counter file as a per-hit run does.
#ifndef HIT_COUNTER_RESPONDER_H_
#define HIT_COUNTER_RESPONDER_H_

#include <stdint.h>

#include "platform.h"

namespace responder {

// How long a connection may make no progress (send nothing while its
// request is unfinished or none has begun, or read nothing of its answer)
// before it is closed, and how long a request may take to arrive whole.
inline constexpr int kIdleSeconds = 20;
inline constexpr int kRequestSeconds = 60;

// The most connections held open at once; past it, new ones wait in the
// listening socket's queue. Lowered to what the open-file limit allows.
inline constexpr uint32_t kMaxConnections = 4096;

// Serves the listening socket `listener` until SIGTERM or SIGINT: then it
// takes no new connection, answers the requests already whole, and returns.
// Each failure to count a batch writes one line to standard error, prefixed
// with `program`. Returns the exit status: 0 after a stop by signal, 1 when
// it could not serve at all, `listener` being no listening socket among
// other causes (the reason on standard error).
//
// With `fixed_fragment`, every request is answered with the header block and
// that fragment, and nothing is counted and no file touched: the same loop,
// batches and answers, for the benchmark to measure what the responder
// itself costs beside the counting.
int Serve(int listener, const platform::PathChar* counter_file, const char* program,
          const char* fixed_fragment = nullptr);

}  // namespace responder

#endif  // HIT_COUNTER_RESPONDER_H_
