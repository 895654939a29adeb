#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "counter_file.h"
#include "fcgi_records.h"
#include "hit_run.h"
#include "picture_files.h"
#include "responder.h"
#include "svg_image.h"

namespace responder {
namespace {

// Bytes read past a whole request (a client that sends its next records
// before the answer): kept for after the answer, up to this many.
constexpr size_t kStashCapacity = 1024;
// A fragment's answer, and the few short replies that may wait before it.
// What an answer leaves past it (an image's, which may be far larger)
// waits in the connection's spill, made only while it waits.
constexpr size_t kOutCapacity =
    hit::Output::kCapacity + fcgi::AnswerFraming(hit::Output::kCapacity) + 1024;
// The largest answer's records.
constexpr size_t kMaxRecordsBytes =
    svg::kMaxAnswerBytes + fcgi::AnswerFraming(svg::kMaxAnswerBytes);
// The longest a batch waits for the counter's lock before the loop reads
// again (and the batch tries again, with what came meanwhile): how much
// earlier than its bound a request may be told the lock is busy.
constexpr int64_t kLockSliceMs = 100;
// The accounts (peer users) a worker tells apart in its share of
// connections: the web servers that may reach the socket are its owner and
// the members of its group, a few. Past that many at once, the others are
// counted together in the last entry, under the one share.
constexpr size_t kAccountSlots = 16;
// How often at most a worker writes that it refused connections past an
// account's share.
constexpr int64_t kRefusalLogMs = 10 * 1000;

// At most this many failing batches' lines in each window of
// kRefusalLogMs; the rest are counted, and said in one line.
constexpr uint32_t kFailureLinesPerWindow = 5;

// Writes "PROGRAM: WHAT" and a line end to standard error; with `reason`,
// "PROGRAM: WHAT: " and the system's words for errno.
void Say(const char* program, const char* what, bool reason = false) {
  hit::Output log;
  log.Append(program, strlen(program));
  log.Append(": ");
  log.Append(what, strlen(what));
  if (reason) {
    const char* words = strerror(errno);
    log.Append(": ");
    log.Append(words, strlen(words));
  }
  log.Append("\n");
  platform::WriteStderr(log.data(), log.size());
}

int64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

struct Connection {
  int fd = -1;
  bool in_epoll = false;
  // Whole, and waiting in the batch for its count.
  bool in_batch = false;
  // Answered, its reader not yet told (done once the answer has gone).
  bool answered = false;
  // To be closed once what it has to send has gone: aborted, cut off, or
  // broken while being answered.
  bool closing = false;
  size_t live_index = 0;
  // The listening socket it came from, and its entry in that socket's
  // accounts, or kNoAccount where none is kept.
  uint8_t listener = 0;
  uint8_t account = 0xff;
  int64_t last_progress_ms = 0;
  // When its last request was answered, or it was accepted: the next
  // request has to be whole within kRequestSeconds from then, however it
  // begins, aborts or queries meanwhile.
  int64_t request_start_ms = 0;
  // The earliest that bytes still unread in its socket may have come, where
  // its last turn ended with more to read (else none, INT64_MAX).
  int64_t unread_floor_ms = INT64_MAX;
  // When its request became whole, or a little before (the earliest its
  // last bytes may have come: they may have waited unread while a batch
  // was counted), and the moment past which it is not to wait for the
  // counter's lock: as long as a per-hit run would wait from then.
  int64_t whole_ms = 0;
  int64_t lock_deadline_ms = 0;
  fcgi::Reader reader;
  size_t stash_size = 0;
  size_t out_start = 0;
  size_t out_end = 0;
  // What goes out after `out`: the rest of an answer that did not fit it,
  // at most one answer's records (and what may come after them). Empty and
  // given back once sent, so that only a reader slower than the socket's
  // buffer holds the room of its answer.
  std::vector<unsigned char> spill;
  size_t spill_start = 0;
  unsigned char stash[kStashCapacity];
  unsigned char out[kOutCapacity];
};

bool Pending(const Connection* c) { return c->out_start < c->out_end || !c->spill.empty(); }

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
  if (!SendSome(c->fd, c->out, &c->out_start, c->out_end)) return false;
  if (c->out_start < c->out_end || c->spill.empty()) return true;
  if (!SendSome(c->fd, c->spill.data(), &c->spill_start, c->spill.size())) return false;
  if (c->spill_start == c->spill.size()) {
    std::vector<unsigned char>().swap(c->spill);
    c->spill_start = 0;
  }
  return true;
}

// Sends an answer's records at once where nothing waits before them, and
// queues what the socket did not take; false where the connection is to go.
bool SendAnswer(Connection* c, const unsigned char* records, size_t size) {
  size_t sent = 0;
  if (!Pending(c) && !SendSome(c->fd, records, &sent, size)) return false;
  return sent == size || Queue(c, records + sent, size - sent, true);
}

// What every batch is counted and answered with.
struct Counting {
  const platform::PathChar* counter_file = nullptr;
  const platform::PathChar* pictures_directory = nullptr;
  const char* program = nullptr;
  const char* fixed_fragment = nullptr;
  // What all the workers together hold, which a server that asks is told.
  uint32_t total_connections = kMaxConnections;
  Listeners listeners;
};

// The lines of failing batches, at most kFailureLinesPerWindow in each
// window of kRefusalLogMs. The log is root's (the journal, or the file the
// init script's supervisor writes), and a client may make every batch fail
// quickly (the web server's account owns the counter file, and may take
// away the group's access to it): without a bound, it could fill the log's
// disk. The lines held back are counted, and said once their window is
// over, with the last of them.
class FailureLog {
 public:
  explicit FailureLog(const char* program) : program_(program) {}

  // Writes `line` (one whole line), or holds it back past the window's share.
  void Say(const hit::Output& line, int64_t now) {
    SayHeld(now);
    if (now >= window_end_ms_) {
      window_end_ms_ = now + kRefusalLogMs;
      said_ = 0;
    }
    if (said_ < kFailureLinesPerWindow) {
      ++said_;
      platform::WriteStderr(line.data(), line.size());
      return;
    }
    ++held_;
    last_held_ = line;
  }

  // Says what was held back, once its window is over (or at once, with
  // `now` past every window: at the end).
  void SayHeld(int64_t now) {
    if (held_ == 0 || now < window_end_ms_) return;
    char say[hit::Output::kCapacity * 2];
    int size = snprintf(say, hit::Output::kCapacity,
                        "%s: held back the lines of %u more failing batch%s in %lld s; the last:\n",
                        program_, static_cast<unsigned>(held_), held_ == 1 ? "" : "es",
                        static_cast<long long>(kRefusalLogMs / 1000));
    if (size < 0) size = 0;
    memcpy(say + size, last_held_.data(), last_held_.size());
    platform::WriteStderr(say, static_cast<size_t>(size) + last_held_.size());
    held_ = 0;
  }

 private:
  const char* program_;
  int64_t window_end_ms_ = 0;
  uint32_t said_ = 0;
  uint32_t held_ = 0;
  hit::Output last_held_;
};

// What a worker makes its answers in, made once at its start: an answer
// and its records, as large as an image's may be (untouched memory past
// what answers have used), and, from the first image request on, the
// pictures that images show.
struct AnswerRoom {
  char body[svg::kMaxAnswerBytes];
  unsigned char records[kMaxRecordsBytes];
};
struct PictureCache {
  explicit PictureCache(const platform::PathChar* directory)
      : pictures(directory, files, svg::kPicturesOfEveryText) {}
  svg::PictureFile files[svg::kPicturesOfEveryText];
  svg::Pictures pictures;
};
struct Answering {
  std::unique_ptr<AnswerRoom> room;
  std::unique_ptr<PictureCache> cache;
};

// The pictures for a batch's image requests, looked at again for this
// batch: a picture is kept from batch to batch, and a batch that shows it
// first makes sure that its name still leads to the same file, unchanged
// (one stat of it, links followed: some microseconds for each picture
// that a batch with image requests shows, none for other batches), so
// that a switch of style is seen by the next batch.
svg::Pictures* PicturesForBatch(const Counting& counting, Answering* answering) {
  if (!answering->cache) answering->cache.reset(new PictureCache(counting.pictures_directory));
  answering->cache->pictures.NewRound();
  return &answering->cache->pictures;
}

// Appends to `body` what request `c`, the k-th counted of its batch
// (`text` the value it shows), gets beside its headers; returns the
// status of its pictures.
platform::Status AppendShown(const Connection* c, const counter::CounterResult& result,
                             const char* text, svg::Pictures* pictures, svg::Buffer* body) {
  if (c->reader.image()) return svg::AppendImageHit(result, text, pictures, body);
  hit::Output fragment;
  hit::AppendHitFragment(result, text, &fragment);
  body->Append(fragment.data(), fragment.size());
  return {};
}

// Answers every request of `batch` from `result`, the count of all its hits
// that showed `shown` first: the k-th counted request shows the k-th
// consecutive value, as a fragment or as the image, HEAD requests nothing.
// A failure is logged once: of the count, or of a picture.
void AnswerBatch(const std::vector<Connection*>& batch, const Counting& counting,
                 const counter::CounterResult& result, const counter::CounterText& shown,
                 uint32_t hits, FailureLog* failures, Answering* answering) {
  const int32_t first = result.ok() && hits > 0 ? counter::ParseCounterValue(shown.bytes) : 0;
  AnswerRoom* room = answering->room.get();
  svg::Pictures* pictures = nullptr;
  hit::Output picture_failure;
  uint32_t k = 0;
  for (Connection* c : batch) {
    svg::Buffer body(room->body, sizeof room->body);
    const bool image = c->reader.image() && counting.fixed_fragment == nullptr;
    if (image) {
      body.Append(svg::kImageHeaders);
    } else {
      body.Append(hit::kCgiHeaders);
    }
    platform::Status drawn;
    if (counting.fixed_fragment != nullptr) {
      if (!c->reader.head()) body.Append(counting.fixed_fragment, strlen(counting.fixed_fragment));
    } else if (!c->reader.head()) {
      // The first shows the file's own bytes, as a per-hit run would.
      char text[counter::CounterText::kWindow + 1];
      if (k == 0 || !result.ok()) {
        memcpy(text, shown.bytes, sizeof text);
      } else {
        text[counter::FormatCounterValue(counter::AdvanceCounterValue(first, k), text)] = '\0';
      }
      if (image && pictures == nullptr) pictures = PicturesForBatch(counting, answering);
      drawn = AppendShown(c, result, text, pictures, &body);
      // Once for the batch; the path it names is good until the next look.
      if (!drawn.ok() && picture_failure.size() == 0) {
        svg::AppendPictureFailureLine(counting.program, drawn, &picture_failure);
      }
      ++k;
    }
    const size_t size = fcgi::AppendAnswer(c->reader.request_id(), body.data(), body.size(),
                                           result.ok() && drawn.ok() ? 0 : 1, room->records);
    if (!SendAnswer(c, room->records, size) || !Flush(c)) c->closing = true;
    c->answered = true;
  }
  if (!result.ok()) {
    // Once for the batch: the cause is the same for all its requests.
    hit::Output log;
    hit::AppendFailureLine(counting.program, result, &log);
    failures->Say(log, NowMs());
  } else if (picture_failure.size() > 0) {
    failures->Say(picture_failure, NowMs());
  }
}

class Loop {
 public:
  Loop(const Counting& counting, uint32_t max_connections)
      : counting_(counting), max_connections_(max_connections) {}
  ~Loop();

  // Sets up the loop's descriptors; false with the reason on standard error.
  bool Start(int signals);
  void Run();

 private:
  enum class Outcome { kGoOn, kHanded, kClosed };

  // One listening socket, a queue of its own: its connections have a room
  // of their own in the worker, which no other socket's take.
  struct Account {
    uid_t uid = 0;
    uint32_t count = 0;
  };
  struct Listener {
    int fd = -1;
    bool listening = false;
    // Whether its connections are told apart by their peer's account: on a
    // Unix socket, where the kernel says whose process connected.
    bool by_account = false;
    // The most connections from it at once in this worker, and the most
    // that one account may hold of them: three quarters, so that another
    // always finds a quarter free.
    uint32_t room = 0;
    uint32_t share = 0;
    uint32_t held = 0;
    Account accounts[kAccountSlots];
  };

  void Accept(Listener* l);
  void Resume(Connection* c);
  void ReadFrom(Connection* c, int64_t floor_ms);
  Outcome Take(Connection* c, const unsigned char* data, size_t size, int64_t came_ms);
  void Arm(Connection* c, uint32_t events);
  void Close(Connection* c);
  void CountBatch();
  void Sweep();
  void BeginStop();
  void Listen(Listener* l, bool on);
  void ListenWhereThereIsRoom();
  Listener* ListenerOf(void* tag);
  bool TakeForAccount(Listener* l, Connection* c);
  void SayRefusals(int64_t now);

  static constexpr uint8_t kNoAccount = 0xff;

  Counting counting_;
  uint32_t max_connections_;
  // The sockets, each with its room and its accounts' shares. Each worker
  // keeps its own, with no word between them: either may be the one woken
  // for a connection, and each leaves room of its own, so whichever takes
  // it has some. (A share of all the workers' connections together would
  // let one account fill one worker whole, and the connection woken there
  // would wait.)
  Listener listeners_[kMaxListeners];
  size_t listener_count_ = 0;
  // Connections refused past their account's share since the last line
  // said so, the last one's account and share, and when the next line may
  // be written.
  uint32_t refused_ = 0;
  uid_t refused_uid_ = 0;
  uint32_t refused_share_ = 0;
  int64_t next_refusal_log_ms_ = 0;
  FailureLog failures_{counting_.program};
  Answering answers_;
  int epoll_ = -1;
  int signals_ = -1;
  bool stopping_ = false;
  std::vector<Connection*> live_;
  std::vector<Connection*> spare_;
  // Whole requests, gathered while the last batch was counted, and those
  // of a batch that found the lock held and may wait on.
  std::vector<Connection*> batch_;
  std::vector<Connection*> answering_;
  // The earliest that bytes read now may have come: while a batch is
  // counted nothing is read, and what came meanwhile is read after it, in
  // the next round; at any other time they are read as they come.
  int64_t floor_ms_ = kNoFloor;
  static constexpr int64_t kNoFloor = INT64_MAX;
  int64_t last_sweep_ms_ = 0;
  // When the socket is listened to again after running out of descriptors.
  int64_t resume_listening_ms_ = 0;
  // The tag of the signals' descriptor in epoll's events (a listening
  // socket's is its Listener).
  char signal_tag_ = 0;
  unsigned char buffer_[64 * 1024];
};

Loop::~Loop() {
  for (Connection* c : live_) {
    close(c->fd);
    delete c;
  }
  for (Connection* c : spare_) delete c;
  if (epoll_ >= 0) close(epoll_);
}

bool Loop::Start(int signals) {
  signals_ = signals;
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  bool ok = epoll_ >= 0;
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.ptr = &signal_tag_;
  ok = ok && epoll_ctl(epoll_, EPOLL_CTL_ADD, signals_, &event) == 0;
  if (!ok) {
    Say(counting_.program, "cannot wait for connections", true);
    return false;
  }
  answers_.room.reset(new AnswerRoom);
  live_.reserve(max_connections_);
  batch_.reserve(1024);
  answering_.reserve(1024);
  // The worker's connections shared out among the sockets, each its part.
  listener_count_ = counting_.listeners.count;
  const uint32_t room = max_connections_ / static_cast<uint32_t>(listener_count_);
  for (size_t i = 0; i < listener_count_; ++i) {
    Listener& l = listeners_[i];
    l.fd = counting_.listeners.fds[i];
    int domain = 0;
    socklen_t length = sizeof domain;
    // A TCP socket's peers have no account the kernel knows of: they are
    // all one, and held as one.
    l.by_account =
        getsockopt(l.fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
    l.room = room > 0 ? room : 1;
    l.share = l.room / 4 * 3 > 0 ? l.room / 4 * 3 : 1;
  }
  ListenWhereThereIsRoom();
  return true;
}

void Loop::Listen(Listener* l, bool on) {
  if (on == l->listening) return;
  epoll_event event = {};
  // Only one of the workers that wait on the socket is woken for each
  // connection.
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.ptr = l;
  epoll_ctl(epoll_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, l->fd, &event);
  l->listening = on;
}

// Listens on every socket whose room is not full, and on none while the
// worker holds all it may, or waits for descriptors to come free.
void Loop::ListenWhereThereIsRoom() {
  const bool any = !stopping_ && resume_listening_ms_ == 0 && live_.size() < max_connections_;
  for (size_t i = 0; i < listener_count_; ++i) {
    Listener& l = listeners_[i];
    Listen(&l, any && l.held < l.room);
  }
}

Loop::Listener* Loop::ListenerOf(void* tag) {
  for (size_t i = 0; i < listener_count_; ++i) {
    if (tag == &listeners_[i]) return &listeners_[i];
  }
  return nullptr;
}

void Loop::Run() {
  epoll_event events[256];
  for (;;) {
    if (stopping_ && batch_.empty()) {
      failures_.SayHeld(INT64_MAX);
      return;
    }
    // Whatever is ready is read, and every request that it makes whole
    // joins the batch; then the batch is counted and answered. Requests
    // that come in while it is counted wait in their sockets, and make the
    // next batch: the busier the server, the more hits share a flush.
    if (resume_listening_ms_ != 0 && NowMs() >= resume_listening_ms_ && !stopping_) {
      resume_listening_ms_ = 0;
      ListenWhereThereIsRoom();
    }
    // While a floor is set (what came during the last count is still to
    // be read), the round only looks: a round that blocked first would
    // read bytes that came during the wait as if they had come during the
    // count, and cut their lock wait short by as much.
    int ready = epoll_wait(epoll_, events, 256,
                           !batch_.empty() || floor_ms_ != kNoFloor ? 0
                           : resume_listening_ms_ != 0              ? 200
                                                                    : 1000);
    bool stop_asked = false;
    for (int i = 0; i < ready; ++i) {
      void* tag = events[i].data.ptr;
      if (Listener* l = ListenerOf(tag)) {
        Accept(l);
      } else if (tag == &signal_tag_) {
        signalfd_siginfo info;
        ssize_t ignored = read(signals_, &info, sizeof info);
        (void)ignored;
        // After this round's events: closing connections now could close
        // one whose event is still to come in `events`.
        stop_asked = true;
      } else {
        Resume(static_cast<Connection*>(tag));
      }
    }
    // Once every ready connection has had its turn, what is still unread
    // came after this round read it, but for what a full read left, which
    // its connection keeps the floor of.
    if (ready >= 0 && ready < 256) floor_ms_ = kNoFloor;
    if (stop_asked && !stopping_) BeginStop();
    if (!batch_.empty()) CountBatch();
    Sweep();
  }
}

void Loop::Accept(Listener* l) {
  // A bounded number at a time, so that connections already open are read
  // between them.
  for (int i = 0; i < 64 && live_.size() < max_connections_ && l->held < l->room; ++i) {
    int fd = accept4(l->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // No descriptor to spare: the sockets are let be for a moment (they
      // would otherwise be ready again at once, and the loop spin), and the
      // rest wait in their queues.
      if (errno == EMFILE || errno == ENFILE) {
        resume_listening_ms_ = NowMs() + 200;
        ListenWhereThereIsRoom();
      }
      // Otherwise nothing is left to accept, or a connection went before
      // it was taken.
      return;
    }
    Connection* c;
    if (spare_.empty()) {
      c = new Connection;
    } else {
      c = spare_.back();
      spare_.pop_back();
    }
    c->fd = fd;
    c->listener = static_cast<uint8_t>(l - listeners_);
    if (!TakeForAccount(l, c)) {
      // Closed before anything is read from it: its account holds its
      // share already, and the rest is kept for the others.
      close(fd);
      spare_.push_back(c);
      continue;
    }
    c->in_epoll = c->in_batch = c->answered = c->closing = false;
    c->stash_size = c->out_start = c->out_end = 0;
    c->reader = fcgi::Reader();
    c->last_progress_ms = c->request_start_ms = NowMs();
    c->unread_floor_ms = kNoFloor;
    c->live_index = live_.size();
    live_.push_back(c);
    ++l->held;
    // A web server sends its request as soon as it connects: most often it
    // is there already, and is read without waiting for epoll.
    ReadFrom(c, floor_ms_);
  }
  ListenWhereThereIsRoom();
}

bool Loop::TakeForAccount(Listener* l, Connection* c) {
  c->account = kNoAccount;
  if (!l->by_account) return true;
  // The kernel's word for who connected, taken when it connected: the peer
  // cannot choose it.
  ucred peer = {};
  socklen_t length = sizeof peer;
  if (getsockopt(c->fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    // Not expected on a Unix socket; a connection with no account is held as
    // one of the many beyond the table.
    peer.uid = static_cast<uid_t>(-1);
  }
  size_t slot = kAccountSlots - 1;
  size_t free_slot = kAccountSlots;
  Account* accounts = l->accounts;
  for (size_t i = 0; i + 1 < kAccountSlots; ++i) {
    if (accounts[i].count > 0 && accounts[i].uid == peer.uid) {
      free_slot = kAccountSlots;
      slot = i;
      break;
    }
    if (accounts[i].count == 0 && free_slot == kAccountSlots) free_slot = i;
  }
  if (free_slot < kAccountSlots) {
    slot = free_slot;
    accounts[slot].uid = peer.uid;
  }
  if (accounts[slot].count >= l->share) {
    ++refused_;
    refused_uid_ = peer.uid;
    refused_share_ = l->share;
    SayRefusals(NowMs());
    return false;
  }
  ++accounts[slot].count;
  c->account = static_cast<uint8_t>(slot);
  return true;
}

// One line for all the connections refused since the last, at most one
// every kRefusalLogMs: an account that keeps connecting past its share
// (a web server gone wrong, or one that serves far more than the others)
// is seen in the log, and cannot fill the log by connecting.
void Loop::SayRefusals(int64_t now) {
  if (refused_ == 0 || now < next_refusal_log_ms_) return;
  char what[160];
  snprintf(what, sizeof what,
           "refused %u connection%s past its account's share (%u) of a worker's connections, "
           "the last from user %lu",
           static_cast<unsigned>(refused_), refused_ == 1 ? "" : "s",
           static_cast<unsigned>(refused_share_), static_cast<unsigned long>(refused_uid_));
  Say(counting_.program, what);
  refused_ = 0;
  next_refusal_log_ms_ = now + kRefusalLogMs;
}

void Loop::Resume(Connection* c) {
  if (Pending(c)) {
    if (!Flush(c)) return Close(c);
    if (Pending(c)) return Arm(c, EPOLLOUT);
    c->last_progress_ms = NowMs();
  }
  if (c->closing) return Close(c);
  int64_t floor_ms = floor_ms_;
  if (c->answered) {
    c->answered = false;
    if (!c->reader.keep_connection() || stopping_) return Close(c);
    c->reader.Answered();
    c->request_start_ms = NowMs();
    // A next request sent before this answer may have waited in the socket
    // as long as the one answered.
    if (c->whole_ms < floor_ms) floor_ms = c->whole_ms;
  }
  ReadFrom(c, floor_ms);
}

void Loop::ReadFrom(Connection* c, int64_t floor_ms) {
  if (c->unread_floor_ms < floor_ms) floor_ms = c->unread_floor_ms;
  c->unread_floor_ms = kNoFloor;
  if (c->stash_size > 0) {
    size_t size = c->stash_size;
    memcpy(buffer_, c->stash, size);
    c->stash_size = 0;
    // It came with the request before it.
    if (Take(c, buffer_, size, c->whole_ms) != Outcome::kGoOn) return;
  }
  // One read a turn, the most a connection is given before the others: one
  // that has more to send (a full read) is read on in the next round, after
  // every connection ready now and the batch, so that no client, however
  // fast it sends, holds the worker. A web server's request takes one read.
  ssize_t n;
  do {
    n = recv(c->fd, buffer_, sizeof buffer_, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    const int64_t now = NowMs();
    c->last_progress_ms = now;
    // The request's bound is kept as it reads, not only by the sweep: a
    // client that sends on without end is cut off at it.
    if (now - c->request_start_ms > kRequestSeconds * 1000) return Close(c);
    const int64_t came_ms = now < floor_ms ? now : floor_ms;
    if (Take(c, buffer_, static_cast<size_t>(n), came_ms) != Outcome::kGoOn) return;
    // What a full read left may have waited as long as what it read.
    if (static_cast<size_t>(n) == sizeof buffer_) c->unread_floor_ms = came_ms;
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
    return Close(c);  // the client is gone, or the connection broke
  }
  Arm(c, Pending(c) ? EPOLLIN | EPOLLOUT : EPOLLIN);
}

Loop::Outcome Loop::Take(Connection* c, const unsigned char* data, size_t size, int64_t came_ms) {
  for (;;) {
    fcgi::Event event;
    size_t used = c->reader.Read(data, size, &event);
    data += used;
    size -= used;
    unsigned char reply[80];
    size_t reply_size = 0;
    switch (event) {
      case fcgi::Event::kNone:
        break;
      case fcgi::Event::kRequest: {
        // What came after the request waits for its answer; a client that
        // sends more than a few records ahead is not one to keep.
        if (size > kStashCapacity) {
          c->closing = true;
        } else {
          memcpy(c->stash, data, size);
          c->stash_size = size;
        }
        // The lock's bound runs from here: a visitor waits for the page from
        // when the request is all sent. The time a body takes to come (sent
        // as it is uploaded, where the web server does not gather it first)
        // is the visitor's own sending, and a request that took longer than
        // the bound to arrive must still get the whole wait, or any lock
        // held for a moment by another worker would fail it.
        c->whole_ms = came_ms;
        c->lock_deadline_ms = came_ms + static_cast<int64_t>(platform::kLockWaitSeconds) * 1000;
        c->in_batch = true;
        batch_.push_back(c);
        return Outcome::kHanded;
      }
      case fcgi::Event::kValues:
        reply_size =
            fcgi::AppendValues(c->reader.values_asked(), counting_.total_connections, reply);
        c->reader.Answered();
        break;
      case fcgi::Event::kUnknownType:
        reply_size = fcgi::AppendUnknownType(c->reader.unknown_type(), reply);
        break;
      case fcgi::Event::kRefused:
        reply_size =
            fcgi::AppendEndRequest(c->reader.refused_id(), 0, c->reader.refused_status(), reply);
        break;
      case fcgi::Event::kAborted:
        reply_size =
            fcgi::AppendEndRequest(c->reader.refused_id(), 0, fcgi::kRequestComplete, reply);
        // Its bound runs on: only an answered request starts it afresh.
        if (!c->reader.keep_connection()) c->closing = true;
        break;
      case fcgi::Event::kBad:
        Close(c);
        return Outcome::kClosed;
    }
    if (reply_size > 0 && !Queue(c, reply, reply_size)) {
      Close(c);
      return Outcome::kClosed;
    }
    if (event == fcgi::Event::kNone) break;
  }
  if (Pending(c) && !Flush(c)) {
    Close(c);
    return Outcome::kClosed;
  }
  if (c->closing && !Pending(c)) {
    Close(c);
    return Outcome::kClosed;
  }
  return Outcome::kGoOn;
}

void Loop::Arm(Connection* c, uint32_t events) {
  // One event at a time per connection: it is read or written again only
  // after it has been handled, and not at all while it is in a batch.
  epoll_event event = {};
  event.events = events | EPOLLONESHOT;
  event.data.ptr = c;
  if (epoll_ctl(epoll_, c->in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd, &event) != 0) {
    return Close(c);
  }
  c->in_epoll = true;
}

void Loop::Close(Connection* c) {
  close(c->fd);  // which takes it out of epoll
  std::vector<unsigned char>().swap(c->spill);
  c->spill_start = 0;
  Listener& l = listeners_[c->listener];
  if (c->account != kNoAccount) --l.accounts[c->account].count;
  --l.held;
  Connection* last = live_.back();
  live_[c->live_index] = last;
  last->live_index = c->live_index;
  live_.pop_back();
  spare_.push_back(c);
  ListenWhereThereIsRoom();
}

void Loop::CountBatch() {
  // The one clock read before the count; from here on nothing is read until
  // the batch is answered.
  const int64_t start = NowMs();
  floor_ms_ = start;
  answering_.swap(batch_);
  uint32_t hits = 0;
  int64_t earliest = kNoFloor;
  for (Connection* c : answering_) {
    hits += c->reader.head() ? 0u : 1u;
    if (c->lock_deadline_ms < earliest) earliest = c->lock_deadline_ms;
  }
  counter::CounterPaths paths;
  counter::CounterText shown;
  counter::CounterResult result;
  if (hits > 0 && counting_.fixed_fragment == nullptr) {
    // No request of the batch waits for the lock past its own bound (a
    // request that has waited it out already gets one try), and the wait
    // comes back to the loop every slice meanwhile: requests that come are
    // then read, and their bound runs from when they came, not from when
    // the wait was over; a stop is seen. A batch that finds the lock held
    // for the whole of a slice that ends before its earliest bound is
    // counted again with those requests.
    const int64_t left = earliest > start ? earliest - start : 0;
    const int64_t wait = left < kLockSliceMs ? left : kLockSliceMs;
    result = counter::CountHits(counting_.counter_file, &paths, hits, &shown,
                                static_cast<uint32_t>(wait));
    if (result.error == counter::CounterError::kOpen &&
        result.cause.code == platform::Code::kBusy) {
      const int64_t now = NowMs();
      const int64_t waited_until = now > start + wait ? now : start + wait;
      // Those whose bound is over are told the lock was busy, as a per-hit
      // run would be; the others wait on, first in the next batch, in order.
      size_t over = 0;
      for (Connection* c : answering_) {
        if (c->lock_deadline_ms <= waited_until) {
          answering_[over++] = c;
        } else {
          batch_.push_back(c);
        }
      }
      answering_.resize(over);
    }
  }
  if (!answering_.empty())
    AnswerBatch(answering_, counting_, result, shown, hits, &failures_, &answers_);
  // Answering may make the next request of a kept connection whole, which
  // joins the next batch.
  const int64_t now = NowMs();
  for (Connection* c : answering_) {
    c->in_batch = false;
    c->last_progress_ms = now;
    Resume(c);
  }
  answering_.clear();
}

void Loop::Sweep() {
  const int64_t now = NowMs();
  if (now - last_sweep_ms_ < 1000) return;
  last_sweep_ms_ = now;
  SayRefusals(now);
  failures_.SayHeld(now);
  for (size_t i = live_.size(); i-- > 0;) {
    Connection* c = live_[i];
    if (c->in_batch) continue;
    const bool idle = now - c->last_progress_ms > kIdleSeconds * 1000;
    // No whole request since its last answer (or its start), whatever it
    // sent meanwhile: a connection that keeps sending records, queries or
    // aborted requests but no whole request is not a web server's.
    const bool slow = now - c->request_start_ms > kRequestSeconds * 1000;
    if (idle || slow) Close(c);
  }
}

void Loop::BeginStop() {
  stopping_ = true;
  ListenWhereThereIsRoom();
  // Requests not yet whole are not in hand: their connections go, and the
  // web server answers them as it answers a responder that went away.
  for (size_t i = live_.size(); i-- > 0;) {
    if (!live_[i]->in_batch) Close(live_[i]);
  }
}

// How many workers serve the socket: two, where there are two cores. One
// loop reads, counts and answers in turns, and its batch's flush leaves it
// waiting; a second reads, writes and flushes its own batch meanwhile, and
// the flushes overlap. More workers split the same requests into smaller
// batches that queue for the counter's lock: on the benchmark's 15 cores,
// two served more pages than one, three, four or seven at 1 and 16
// connections, and as many as three at 64.
int WorkerCount() { return sysconf(_SC_NPROCESSORS_ONLN) >= 2 ? 2 : 1; }

// One worker's life: its loop until a stop signal.
int ServeInWorker(const Counting& counting, uint32_t max_connections, int signals) {
  Loop loop(counting, max_connections);
  if (!loop.Start(signals)) return 1;
  loop.Run();
  return 0;
}

// Forks one worker; false where the system would not.
bool StartWorker(const Counting& counting, uint32_t max_connections, const sigset_t& stops,
                 int parents_events, pid_t parent, std::vector<pid_t>* pids) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid > 0) {
    pids->push_back(pid);
    return true;
  }
  close(parents_events);
  // (Not dumpable already: the first process made itself so, and a fork
  // keeps that.)
  //
  // A worker whose parent is killed outright stops as at SIGTERM, once it
  // has answered its batch, rather than serve on unseen.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(0);
  int signals = signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals < 0) _exit(1);
  _exit(ServeInWorker(counting, max_connections, signals));
}

// Runs `workers` worker processes on the one socket, as independent of each
// other as per-hit runs are: each counts its own batches, and the counter
// file's lock keeps them exact. This process only starts them, starts a new
// one for any that ends while it serves, and passes a stop signal on; it
// returns once every worker has ended.
int ServeInWorkers(const Counting& counting, uint32_t max_connections, int signals, int workers) {
  close(signals);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  // Children are reaped here: an ignored SIGCHLD handed down from whoever
  // started the process would have the kernel reap them unseen, and no
  // worker would ever be replaced nor the stop see them end.
  struct sigaction child = {};
  child.sa_handler = SIG_DFL;
  sigemptyset(&child.sa_mask);
  sigaction(SIGCHLD, &child, nullptr);
  sigset_t watched = stops;
  sigaddset(&watched, SIGCHLD);
  sigprocmask(SIG_BLOCK, &watched, nullptr);
  int events = signalfd(-1, &watched, SFD_CLOEXEC);
  if (events < 0) {
    Say(counting.program, "cannot set up", true);
    return 1;
  }
  const pid_t self = getpid();
  std::vector<pid_t> pids;
  for (int i = 0; i < workers; ++i) {
    if (!StartWorker(counting, max_connections, stops, events, self, &pids)) {
      Say(counting.program, "cannot start a worker", true);
      break;
    }
  }
  bool stopping = pids.empty();
  int64_t last_start_ms = NowMs();
  while (!pids.empty()) {
    signalfd_siginfo info;
    if (read(events, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
      stopping = true;
      for (pid_t pid : pids) kill(pid, SIGTERM);
      continue;
    }
    int status;
    pid_t ended;
    while ((ended = waitpid(-1, &status, WNOHANG)) > 0) {
      for (size_t i = 0; i < pids.size(); ++i) {
        if (pids[i] != ended) continue;
        pids[i] = pids.back();
        pids.pop_back();
        break;
      }
      if (stopping) continue;
      // At most one new worker a second: one that cannot live (a socket
      // gone bad) must not make the machine fork without end.
      const int64_t since = NowMs() - last_start_ms;
      if (since < 1000) usleep(static_cast<useconds_t>((1000 - since) * 1000));
      last_start_ms = NowMs();
      StartWorker(counting, max_connections, stops, events, self, &pids);
    }
  }
  close(events);
  return 0;
}

// Whether `fd` is a listening socket.
bool IsListening(int fd) {
  int listening = 0;
  socklen_t length = sizeof listening;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

// The count in the environment variable `name`, or 0 where it holds none.
unsigned long CountIn(const char* name) {
  const char* text = getenv(name);
  if (text == nullptr || *text < '0' || *text > '9') return 0;
  char* end = nullptr;
  const unsigned long value = strtoul(text, &end, 10);
  return *end == '\0' ? value : 0;
}

}  // namespace

Listeners HandedListeners() {
  Listeners listeners;
  if (IsListening(0)) listeners.fds[listeners.count++] = 0;
  // systemd's word: the sockets from descriptor 3 on, for this process only
  // (a variable left over from a parent names that parent).
  if (CountIn("LISTEN_PID") != static_cast<unsigned long>(getpid())) return listeners;
  const unsigned long handed = CountIn("LISTEN_FDS");
  for (unsigned long i = 0; i < handed && listeners.count < kMaxListeners; ++i) {
    listeners.fds[listeners.count++] = 3 + static_cast<int>(i);
  }
  return listeners;
}

namespace {

// Makes each of the sockets one that an accept never waits on: a
// connection gone before accept4 takes it would otherwise stop the loop.
// False, with the reason said, where one is no listening socket.
bool PrepareListeners(const Listeners& listeners, const char* program) {
  if (listeners.count == 0) {
    Say(program,
        "standard input is not a listening socket, nor was one handed on as systemd hands "
        "them: the responder is started by its socket units (systemd) or by spawn-fcgi, "
        "which hand it its sockets");
    return false;
  }
  for (size_t i = 0; i < listeners.count; ++i) {
    const int fd = listeners.fds[i];
    if (!IsListening(fd)) {
      char what[96];
      snprintf(what, sizeof what, "descriptor %d, handed on as a listening socket, is none", fd);
      Say(program, what);
      return false;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  return true;
}

}  // namespace

int Serve(const Listeners& listeners, const platform::PathChar* counter_file,
          const platform::PathChar* pictures_directory, const char* program,
          const char* fixed_fragment) {
  // The responder runs as the web server's account, as every script of
  // that account does; none of them may trace it, take its descriptors
  // (pidfd_getfd), or open them or its memory through /proc, which a
  // process that may be dumped lets its own account do. Its standard error
  // may be a log file that the account itself may not open. Not dumpable,
  // those are root's alone (as OpenSSH's privilege-separated processes
  // are); the process itself still reaches its own /proc/self.
  prctl(PR_SET_DUMPABLE, 0UL, 0UL, 0UL, 0UL);
  // Root would be a process that any request could reach, acting with every
  // right on the machine (and a process whose real or saved user is root can
  // become root again whenever it likes). A per-hit run by root decides
  // afresh each time whom to act as, which a process that stays running
  // cannot undo.
  uid_t real, effective, saved;
  if (getresuid(&real, &effective, &saved) != 0 || real == 0 || effective == 0 || saved == 0) {
    Say(program,
        "refusing to run as root: start it as its own account, hit-counter-fcgi, in the "
        "group www-data (its socket unit does; spawn-fcgi -u hit-counter-fcgi -g "
        "hit-counter-fcgi, or setpriv --reuid=hit-counter-fcgi --regid=hit-counter-fcgi "
        "--init-groups)");
    return 1;
  }
  if (!PrepareListeners(listeners, program)) return 1;
  // The stop signals are taken through a descriptor, in the loop, between
  // batches: blocked, so that none cuts a batch short. (A signal that was
  // ignored when the process started is still delivered to the descriptor,
  // since a blocked signal is never discarded.)
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  int signals = signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);

  // As many connections as descriptors allow, past the loop's own few.
  rlimit files;
  uint32_t max_connections = kMaxConnections;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    if (files.rlim_cur < files.rlim_max && files.rlim_cur < kMaxConnections + 64) {
      files.rlim_cur =
          files.rlim_max < kMaxConnections + 64 ? files.rlim_max : kMaxConnections + 64;
      setrlimit(RLIMIT_NOFILE, &files);
      getrlimit(RLIMIT_NOFILE, &files);
    }
    // The loop's own descriptors and a batch's (the directory's steps, the
    // lock file and the counter file) are set aside first.
    if (files.rlim_cur < kMaxConnections + 64) {
      max_connections = files.rlim_cur > 64 + 8 ? static_cast<uint32_t>(files.rlim_cur - 64) : 8;
    }
  }

  Counting counting;
  counting.counter_file = counter_file;
  counting.pictures_directory = pictures_directory;
  counting.program = program;
  counting.fixed_fragment = fixed_fragment;
  counting.total_connections = max_connections;
  counting.listeners = listeners;
  if (signals < 0) {
    Say(program, "cannot set up", true);
    return 1;
  }
  const int workers = WorkerCount();
  if (workers == 1) return ServeInWorker(counting, max_connections, signals);
  // The connections are shared out among the workers; together they hold
  // no more than one would.
  const uint32_t each = max_connections / static_cast<uint32_t>(workers);
  return ServeInWorkers(counting, each < 4 ? 4 : each, signals, workers);
}

}  // namespace responder
