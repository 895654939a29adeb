// The FastCGI responder: the counter as a process that stays running and
// answers the web server's requests on the socket it was handed, counting
// the hits that come together in one locked section with one flush.
//
// Each worker process (two, where there are two cores) does it all, in
// turns: it reads whatever its connections have sent (fcgi_records.h),
// gathering the requests made whole into a batch, then counts the whole
// batch in one CountHits and answers each request, only after the flush
// that covers its count has returned. Requests that come in meanwhile wait
// in their sockets and make the next batch, so batches grow with the load
// and one flush serves them all; the workers' batches exclude each other
// through the counter file's lock, as per-hit runs do. Nothing of the count
// is kept between batches: each one finds, locks, reads and writes the
// counter file as a per-hit run does. A batch that finds the lock held
// waits for it in slices of a tenth of a second, reading between them the
// requests that came, which join it: no request waits for the lock longer
// than a per-hit run would, from when it came. (A thread that counted
// while another read was measured too: handing each request between them
// cost more than the overlap gained.)
#ifndef HIT_COUNTER_RESPONDER_H_
#define HIT_COUNTER_RESPONDER_H_

#include <stddef.h>
#include <stdint.h>

#include "platform.h"

namespace responder {

// How long a connection may make no progress (send nothing while its
// request is unfinished or none has begun, or read nothing of its answer)
// before it is closed, and how long a request may take to arrive whole.
inline constexpr int kIdleSeconds = 20;
inline constexpr int kRequestSeconds = 60;

// The most connections held open at once, by all the workers together; past
// it, new ones wait in the listening sockets' queues. Lowered to what the
// open-file limit allows. Each socket has an equal part of a worker's, and
// on a Unix socket no one account (the connecting process's user, as the
// kernel tells it) holds more than three quarters of its socket's part:
// its connections past that are closed at once, unread, so that the other
// web servers' always find room; a line at most every ten seconds per
// worker says how many were.
inline constexpr uint32_t kMaxConnections = 4096;

// The listening sockets that the responder serves. Each is a queue of its
// own, which the kernel holds apart: a web server that may reach only its
// own socket (the one of its account alone) cannot be kept out by another
// account's connects, which fill only the socket that account may reach.
// Each also has a room of its own among a worker's connections: an equal
// part of them, of which no one account holds more than three quarters.
inline constexpr size_t kMaxListeners = 4;
struct Listeners {
  int fds[kMaxListeners] = {};
  size_t count = 0;
};

// The sockets the process was started with: its standard input where that
// is a listening socket (spawn-fcgi's way, and systemd's with
// StandardInput=socket), and those that systemd hands on from descriptor 3
// (LISTEN_FDS, for this process: LISTEN_PID), as many as kMaxListeners.
Listeners HandedListeners();

// Serves the listening sockets `listeners` until SIGTERM or SIGINT: then each
// worker takes no new connection, answers the requests already whole, and
// ends, and this returns. A worker that ends otherwise is started again.
// Each failure to count a batch writes one line to standard error, prefixed
// with `program`. Returns the exit status: 0 after a stop by signal, 1 when
// it could not serve at all: there is no socket, or one is not listening, or the
// process is root's (its real, effective or saved user), among other causes
// (the reason on standard error). Every process of it is made not dumpable,
// so that only root may trace it or reach its descriptors.
//
// With `fixed_fragment`, every request is answered with the header block and
// that fragment, and nothing is counted and no file touched: the same loop,
// batches and answers, for the benchmark to measure what the responder
// itself costs beside the counting.
int Serve(const Listeners& listeners, const platform::PathChar* counter_file, const char* program,
          const char* fixed_fragment = nullptr);

}  // namespace responder

#endif  // HIT_COUNTER_RESPONDER_H_
