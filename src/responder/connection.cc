// A connection's bytes: what it sends read into FastCGI records
// (fcgi_records.h), the short replies and the answers it is sent, and the
// buffers they wait in. Nothing here watches a descriptor or keeps a
// connection's life: each turn ends with a Turn, which the worker acts on.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "responder/internal.h"

namespace responder {
namespace {

// Adds `data` to what the connection has to send; false where it has no room
// (a client that reads nothing of its replies), and the connection is to go.
// With `answer`, what does not fit goes to the spill, up to one answer's
// records past what is there already.
bool Queue(Connection* c, const unsigned char* data, size_t size, bool answer = false) {
  if (!c->spill.empty()) {
    if (!answer || c->spill.size() - c->spill_start > kMaxRecordsBytes) return false;
    c->spill.insert(c->spill.end(), data, data + size);
    return true;
  }
  if (c->out_start == c->out_end) c->out_start = c->out_end = 0;
  if (kOutCapacity - c->out_end < size && c->out_start > 0) {
    memmove(c->out, c->out + c->out_start, c->out_end - c->out_start);
    c->out_end -= c->out_start;
    c->out_start = 0;
  }
  if (kOutCapacity - c->out_end < size) {
    if (!answer) return false;
    c->spill.assign(data, data + size);
    c->spill_start = 0;
    return true;
  }
  memcpy(c->out + c->out_end, data, size);
  c->out_end += size;
  return true;
}

// Sends from `*start` up to `end` of `data`, as far as the socket takes it
// without waiting; false where the connection is broken.
bool SendSome(int fd, const unsigned char* data, size_t* start, size_t end) {
  while (*start < end) {
    ssize_t n = send(fd, data + *start, end - *start, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      *start += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

// Sends what the connection has to send, as far as the socket takes it
// without waiting; false where the connection is broken.
bool Flush(Connection* c) {
  if (!SendSome(c->socket.fd, c->out, &c->out_start, c->out_end)) return false;
  if (c->out_start < c->out_end || c->spill.empty()) return true;
  if (!SendSome(c->socket.fd, c->spill.data(), &c->spill_start, c->spill.size())) return false;
  if (c->spill_start == c->spill.size()) DropSpill(c);
  return true;
}

// A whole request: what came after it waits for its answer (a client that
// sends more than a few records ahead is not one to keep), and its lock
// bound runs from `came_ms`. A visitor waits for the page from when the
// request is all sent; the time a body takes to come (sent as it is
// uploaded, where the web server does not gather it first) is the visitor's
// own sending, and a request that took longer than the bound to arrive must
// still get the whole wait, or any lock held for a moment by another worker
// would fail it.
void TakeWhole(Connection* c, const unsigned char* rest, size_t size, int64_t came_ms) {
  const bool kept = size <= kStashCapacity;
  if (kept) {
    memcpy(c->stash, rest, size);
    c->stash_size = size;
  }
  c->whole_ms = came_ms;
  c->lock_deadline_ms = came_ms + static_cast<int64_t>(platform::kLockWaitSeconds) * 1000;
  c->stage = kept && c->stage != Stage::kClosing ? Stage::kInBatch : Stage::kLastInBatch;
}

// The short reply to a record that is no request (its size, 0 for none),
// into `reply`.
size_t ReplyTo(Connection* c, fcgi::Event event, uint32_t total_connections, unsigned char* reply) {
  switch (event) {
    case fcgi::Event::kValues: {
      const size_t size = fcgi::AppendValues(c->reader.values_asked(), total_connections, reply);
      c->reader.Answered();
      return size;
    }
    case fcgi::Event::kUnknownType:
      return fcgi::AppendUnknownType(c->reader.unknown_type(), reply);
    case fcgi::Event::kRefused:
      return fcgi::AppendEndRequest(c->reader.refused_id(), 0, c->reader.refused_status(), reply);
    case fcgi::Event::kAborted:
      // Its bound runs on: only an answered request starts it afresh.
      if (!c->reader.keep_connection()) c->stage = Stage::kClosing;
      return fcgi::AppendEndRequest(c->reader.refused_id(), 0, fcgi::kRequestComplete, reply);
    default:
      return 0;
  }
}

// What taking a read's bytes came to.
enum class Taken { kGoOn, kWhole, kClose };

// Reads `data` (`size` bytes, come at `came_ms` at the earliest) into the
// connection's records, replying to each query, up to a whole request.
Taken Take(Connection* c, const unsigned char* data, size_t size, int64_t came_ms,
           uint32_t total_connections) {
  for (;;) {
    fcgi::Event event;
    size_t used = c->reader.Read(data, size, &event);
    data += used;
    size -= used;
    if (event == fcgi::Event::kRequest) {
      TakeWhole(c, data, size, came_ms);
      return Taken::kWhole;
    }
    if (event == fcgi::Event::kBad) return Taken::kClose;
    unsigned char reply[80];
    const size_t reply_size = ReplyTo(c, event, total_connections, reply);
    if (reply_size > 0 && !Queue(c, reply, reply_size)) return Taken::kClose;
    if (event == fcgi::Event::kNone) break;
  }
  if (Pending(c) && !Flush(c)) return Taken::kClose;
  if (c->stage == Stage::kClosing && !Pending(c)) return Taken::kClose;
  return Taken::kGoOn;
}

// The next request of a connection whose answer has gone: read on where the
// connection is kept, its request bound started afresh; the earliest its
// bytes may have come lowered to `*floor_ms`.
bool ReadOn(Connection* c, bool stopping, int64_t* floor_ms) {
  c->stage = Stage::kReading;
  if (!c->reader.keep_connection() || stopping) return false;
  c->reader.Answered();
  c->request_from_ms = NowMs();
  // A next request sent before this answer may have waited in the socket
  // as long as the one answered.
  if (c->whole_ms < *floor_ms) *floor_ms = c->whole_ms;
  return true;
}

// One read from the socket, at most `size` bytes, past interruptions.
ssize_t ReadOnce(int fd, unsigned char* buffer, size_t size) {
  ssize_t n;
  do {
    n = recv(fd, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Takes what the last turn kept (it came with the request before it).
Taken TakeStash(Connection* c, const TurnContext& context) {
  const size_t size = c->stash_size;
  memcpy(context.buffer, c->stash, size);
  c->stash_size = 0;
  return Take(c, context.buffer, size, c->whole_ms, context.total_connections);
}

Turn TurnOf(Taken taken) { return taken == Taken::kWhole ? Turn::kWhole : Turn::kClose; }

}  // namespace

void StartConnection(Connection* c, int fd, int64_t now) {
  c->socket.fd = fd;
  c->stage = Stage::kReading;
  c->stash_size = c->out_start = c->out_end = 0;
  c->reader = fcgi::Reader();
  c->idle_from_ms = c->request_from_ms = now;
  c->unread_floor_ms = kNever;
}

bool Pending(const Connection* c) { return c->out_start < c->out_end || !c->spill.empty(); }

bool SendAnswer(Connection* c, const unsigned char* records, size_t size) {
  size_t sent = 0;
  if (!Pending(c) && !SendSome(c->socket.fd, records, &sent, size)) return false;
  if (sent < size && !Queue(c, records + sent, size - sent, true)) return false;
  return Flush(c);
}

void DropSpill(Connection* c) {
  std::vector<unsigned char>().swap(c->spill);
  c->spill_start = 0;
}

Turn ResumeTurn(Connection* c, const TurnContext& context) {
  if (Pending(c)) {
    if (!Flush(c)) return Turn::kClose;
    if (Pending(c)) return Turn::kAwaitWrite;
    c->idle_from_ms = NowMs();
  }
  if (c->stage == Stage::kClosing) return Turn::kClose;
  TurnContext here = context;
  if (c->stage == Stage::kAnswered && !ReadOn(c, context.stopping, &here.floor_ms)) {
    return Turn::kClose;
  }
  return ReadTurn(c, here);
}

// One read a turn, the most a connection is given before the others: one
// that has more to send (a full read) is read on in the next round, after
// every connection ready now and the batch, so that no client, however
// fast it sends, holds the worker. A web server's request takes one read.
Turn ReadTurn(Connection* c, const TurnContext& context) {
  int64_t floor_ms = c->unread_floor_ms < context.floor_ms ? c->unread_floor_ms : context.floor_ms;
  c->unread_floor_ms = kNever;
  if (c->stash_size > 0) {
    const Taken taken = TakeStash(c, context);
    if (taken != Taken::kGoOn) return TurnOf(taken);
  }
  const ssize_t n = ReadOnce(c->socket.fd, context.buffer, context.buffer_size);
  if (n > 0) {
    const int64_t now = NowMs();
    c->idle_from_ms = now;
    // The request's bound is kept as it reads, not only by the sweep: a
    // client that sends on without end is cut off at it.
    if (now - c->request_from_ms > kRequestSeconds * 1000) return Turn::kClose;
    const int64_t came_ms = now < floor_ms ? now : floor_ms;
    const Taken taken =
        Take(c, context.buffer, static_cast<size_t>(n), came_ms, context.total_connections);
    if (taken != Taken::kGoOn) return TurnOf(taken);
    // What a full read left may have waited as long as what it read.
    if (static_cast<size_t>(n) == context.buffer_size) c->unread_floor_ms = came_ms;
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
    return Turn::kClose;  // the client is gone, or the connection broke
  }
  return Pending(c) ? Turn::kAwaitReadOrWrite : Turn::kAwaitRead;
}

}  // namespace responder
