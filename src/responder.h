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
//
// What one client of the socket can do to the others is bounded, whatever
// it sends and however fast:
// - Its share of a worker: each round of the loop gives each connection
//   that is ready one read of at most 64 KiB, then goes on to the others
//   ready and to the batch; one with more to send is read on in the next
//   round. A web server's request comes in one read, so its hot path is
//   what it was. No connection, however fast it sends (a buffer the size
//   of net.core.wmem_max, filled by several threads), holds a worker.
// - What one request may carry (fcgi::Reader's bounds, checked at the
//   header of the record that would pass them, before its bytes are
//   read; past one the connection is closed, the rest unread):
//   - 64 KiB of parameters. nginx sends them in one record, and fails a
//     request whose parameters pass 65535 bytes itself ("fastcgi request
//     record is too big"; the include fails, the page is served); lighttpd
//     too sends one record. Apache's mod_proxy_fcgi and Caddy split them
//     over records of at most 65535 bytes each, bounded only by their
//     header limits, far past what a browser sends (a cookie holds at most
//     4096 bytes). nginx 1.22's include of a .shtml page sends 461 bytes
//     with curl's headers, 40 KB with a 40 KB cookie.
//   - 1 MiB of body. A count reads none, and an include passes one only
//     where the page itself was posted: nginx answers a POST to a static
//     .shtml page with 405 and runs no include, but its include in a page
//     made by an application (a proxy or FastCGI location with ssi on)
//     passes the post's whole body on (seen with nginx 1.22: a post of
//     900000 bytes reached the include as 900000 bytes of STDIN in 32 KiB
//     records), up to client_max_body_size, 1 MiB unless raised (nginx
//     refuses a larger post with 413). Apache's includes are subrequests
//     without a body, and Caddy's httpInclude is a GET without one. A site
//     that raises client_max_body_size and posts more to a counted page
//     loses those pages' counts: their include fails.
//   - 1 MiB + 128 KiB of records in all, of any type and any request id,
//     from the answer of its last request (or its start) to the end of the
//     next: the largest parameters and body with their framing (nginx: a
//     header to each 32 KiB, Apache to each 8 KiB), and room for a few
//     queries besides.
//   - 8 requests begun and aborted in a row, with none answered between:
//     nginx never aborts one (its abort handler only logs, and it closes
//     the connection instead); a web server aborts when its visitor has
//     gone, not again and again.
// - Time (kIdleSeconds, kRequestSeconds): a connection that makes no
//   progress for 20 seconds is closed; so is one with no whole request 60
//   seconds after its last answered request (or its start), whatever it
//   sent meanwhile: neither a begin, an abort nor a query starts it again,
//   and the bound is kept as the connection is read, not only by the sweep
//   every second.
// - Connections: kMaxConnections, and each account's share of them.
// What no bound stops: any client of the socket may ask for a count, and
// each of its whole requests is a hit, as a web server's is.
#ifndef HIT_COUNTER_RESPONDER_H_
#define HIT_COUNTER_RESPONDER_H_

#include <stddef.h>
#include <stdint.h>

#include "platform.h"

namespace responder {

// How long a connection may make no progress (send nothing while its
// request is unfinished or none has begun, or read nothing of its answer)
// before it is closed, and how long it has for its next request to arrive
// whole, from its last answered request or its start.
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
// A request for the SVG image (fcgi::Reader::image) is one hit of its
// batch like any other, and is answered with the image of the value it
// counted, its digit pictures read from `pictures_directory` and kept
// (picture_files.h: a batch that shows a picture first makes sure that it
// is still the file there, so that a switch of style is seen).
//
// With `fixed_fragment`, every request is answered with the header block and
// that fragment, and nothing is counted and no file touched: the same loop,
// batches and answers, for the benchmark to measure what the responder
// itself costs beside the counting. With `stand_in_count` besides, each
// batch with a hit calls it where the count would be, before its answers:
// the benchmark's flush of a file of its own, what the loop gives at the
// pace of one flush a batch with no count.
int Serve(const Listeners& listeners, const platform::PathChar* counter_file,
          const platform::PathChar* pictures_directory, const char* program,
          const char* fixed_fragment = nullptr, void (*stand_in_count)() = nullptr);

}  // namespace responder

#endif  // HIT_COUNTER_RESPONDER_H_
