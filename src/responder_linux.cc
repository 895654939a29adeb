#include "responder.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "counter_file.h"
#include "fcgi_records.h"
#include "hit_run.h"

namespace responder {
namespace {

// Bytes read past a whole request (a client that sends its next records
// before the answer): kept for after the answer, up to this many.
constexpr size_t kStashCapacity = 1024;
// An answer, and the few short replies that may wait before it.
constexpr size_t kOutCapacity = hit::Output::kCapacity + fcgi::kAnswerFraming + 1024;

int64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

struct Connection {
  int fd = -1;
  bool in_epoll = false;
  // Handed to the counting thread, which alone touches it until it comes
  // back answered.
  bool in_batch = false;
  bool answered = false;
  // To be closed once what it has to send has gone: aborted, cut off, or
  // broken while being answered.
  bool closing = false;
  size_t live_index = 0;
  int64_t last_progress_ms = 0;
  int64_t request_start_ms = 0;
  fcgi::Reader reader;
  size_t stash_size = 0;
  size_t out_start = 0;
  size_t out_end = 0;
  unsigned char stash[kStashCapacity];
  unsigned char out[kOutCapacity];
};

// Adds `data` to what the connection has to send; false where it has no room
// (a client that reads nothing of its replies), and the connection is to go.
bool Queue(Connection* c, const unsigned char* data, size_t size) {
  if (c->out_start == c->out_end) c->out_start = c->out_end = 0;
  if (kOutCapacity - c->out_end < size && c->out_start > 0) {
    memmove(c->out, c->out + c->out_start, c->out_end - c->out_start);
    c->out_end -= c->out_start;
    c->out_start = 0;
  }
  if (kOutCapacity - c->out_end < size) return false;
  memcpy(c->out + c->out_end, data, size);
  c->out_end += size;
  return true;
}

// Sends what the connection has to send, as far as the socket takes it
// without waiting; false where the connection is broken.
bool Flush(Connection* c) {
  while (c->out_start < c->out_end) {
    ssize_t n = send(c->fd, c->out + c->out_start, c->out_end - c->out_start,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c->out_start += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

// What the two threads share: whole requests waiting for the next batch, and
// answered connections on their way back.
struct Handoff {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<Connection*> waiting;
  std::vector<Connection*> answered;
  bool stop = false;
  int answered_event = -1;  // an eventfd: the loop's wake-up
  const platform::PathChar* counter_file = nullptr;
  const char* program = nullptr;
  const char* fixed_fragment = nullptr;
};

// Answers every request of `batch` from one count of all its hits: the k-th
// counted request shows the k-th consecutive value, HEAD requests nothing.
void AnswerBatch(const std::vector<Connection*>& batch, Handoff* handoff) {
  uint32_t hits = 0;
  for (Connection* c : batch) hits += c->reader.head() ? 0u : 1u;
  counter::CounterPaths paths;
  counter::CounterText shown;
  counter::CounterResult result;
  if (hits > 0 && handoff->fixed_fragment == nullptr) {
    result = counter::CountHits(handoff->counter_file, &paths, hits, &shown);
  }
  const int32_t first = result.ok() && hits > 0 ? counter::ParseCounterValue(shown.bytes) : 0;
  uint32_t k = 0;
  for (Connection* c : batch) {
    hit::Output body;
    body.Append(hit::kCgiHeaders);
    if (handoff->fixed_fragment != nullptr) {
      if (!c->reader.head()) body.Append(handoff->fixed_fragment, strlen(handoff->fixed_fragment));
    } else if (!c->reader.head()) {
      if (k == 0 || !result.ok()) {
        // The file's own bytes, as a per-hit run would show them.
        hit::AppendHitFragment(result, shown.bytes, &body);
      } else {
        char text[counter::CounterText::kWindow + 1];
        text[counter::FormatCounterValue(counter::AdvanceCounterValue(first, k), text)] = '\0';
        hit::AppendDigitElements(text, &body);
      }
      ++k;
    }
    unsigned char records[hit::Output::kCapacity + fcgi::kAnswerFraming];
    size_t size = fcgi::AppendAnswer(c->reader.request_id(), body.data(), body.size(),
                                     result.ok() ? 0 : 1, records);
    if (!Queue(c, records, size) || !Flush(c)) c->closing = true;
    c->answered = true;
  }
  if (!result.ok()) {
    // Once for the batch: the cause is the same for all its requests.
    hit::Output log;
    hit::AppendFailureLine(handoff->program, result, &log);
    platform::WriteStderr(log.data(), log.size());
  }
}

void* CountBatches(void* argument) {
  Handoff* handoff = static_cast<Handoff*>(argument);
  std::vector<Connection*> batch;
  batch.reserve(1024);
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(handoff->mutex);
      handoff->wake.wait(hold, [&] { return handoff->stop || !handoff->waiting.empty(); });
      if (handoff->waiting.empty()) return nullptr;
      batch.swap(handoff->waiting);
    }
    AnswerBatch(batch, handoff);
    {
      std::lock_guard<std::mutex> hold(handoff->mutex);
      handoff->answered.insert(handoff->answered.end(), batch.begin(), batch.end());
    }
    batch.clear();
    const uint64_t one = 1;
    ssize_t ignored = write(handoff->answered_event, &one, sizeof one);
    (void)ignored;  // a counter already above zero wakes the loop all the same
  }
}

class Loop {
 public:
  Loop(int listener, Handoff* handoff, uint32_t max_connections)
      : listener_(listener), handoff_(handoff), max_connections_(max_connections) {}
  ~Loop();

  // Sets up the loop's descriptors; false with the reason on standard error.
  bool Start(int signals, const char* program);
  void Run();

 private:
  enum class Outcome { kGoOn, kHanded, kClosed };

  void Accept();
  void Resume(Connection* c);
  void ReadFrom(Connection* c);
  Outcome Take(Connection* c, const unsigned char* data, size_t size);
  void Arm(Connection* c, uint32_t events);
  void Close(Connection* c);
  void TakeAnswered();
  void Sweep();
  void BeginStop();
  void Listen(bool on);

  int listener_;
  Handoff* handoff_;
  uint32_t max_connections_;
  int epoll_ = -1;
  int signals_ = -1;
  bool listening_ = false;
  bool stopping_ = false;
  size_t in_batch_ = 0;
  std::vector<Connection*> live_;
  std::vector<Connection*> spare_;
  std::vector<Connection*> answered_;
  int64_t last_sweep_ms_ = 0;
  // Tags for the loop's own descriptors in epoll's events.
  char listener_tag_ = 0, signal_tag_ = 0, answered_tag_ = 0;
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

bool Loop::Start(int signals, const char* program) {
  signals_ = signals;
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  bool ok = epoll_ >= 0;
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.ptr = &signal_tag_;
  ok = ok && epoll_ctl(epoll_, EPOLL_CTL_ADD, signals_, &event) == 0;
  event.data.ptr = &answered_tag_;
  ok = ok && epoll_ctl(epoll_, EPOLL_CTL_ADD, handoff_->answered_event, &event) == 0;
  if (!ok) {
    hit::Output log;
    log.Append(program, strlen(program));
    log.Append(": cannot wait for connections: ");
    const char* reason = strerror(errno);
    log.Append(reason, strlen(reason));
    log.Append("\n");
    platform::WriteStderr(log.data(), log.size());
    return false;
  }
  live_.reserve(max_connections_);
  answered_.reserve(1024);
  Listen(true);
  return true;
}

void Loop::Listen(bool on) {
  if (on == listening_) return;
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.ptr = &listener_tag_;
  epoll_ctl(epoll_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener_, &event);
  listening_ = on;
}

void Loop::Run() {
  epoll_event events[256];
  for (;;) {
    if (stopping_ && in_batch_ == 0) return;
    int ready = epoll_wait(epoll_, events, 256, 1000);
    bool stop_asked = false;
    for (int i = 0; i < ready; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listener_tag_) {
        Accept();
      } else if (tag == &signal_tag_) {
        signalfd_siginfo info;
        ssize_t ignored = read(signals_, &info, sizeof info);
        (void)ignored;
        // After this round's events: closing connections now could close
        // one whose event is still to come in `events`.
        stop_asked = true;
      } else if (tag == &answered_tag_) {
        TakeAnswered();
      } else {
        Resume(static_cast<Connection*>(tag));
      }
    }
    if (stop_asked && !stopping_) BeginStop();
    Sweep();
  }
}

void Loop::Accept() {
  // A bounded number at a time, so that connections already open are read
  // between them.
  for (int i = 0; i < 64 && live_.size() < max_connections_; ++i) {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Nothing left to accept, or a connection gone before it was taken,
      // or no descriptor to spare: the rest wait in the queue.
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
    c->in_epoll = c->in_batch = c->answered = c->closing = false;
    c->stash_size = c->out_start = c->out_end = 0;
    c->reader = fcgi::Reader();
    c->last_progress_ms = c->request_start_ms = NowMs();
    c->live_index = live_.size();
    live_.push_back(c);
    // A web server sends its request as soon as it connects: most often it
    // is there already, and is read without waiting for epoll.
    ReadFrom(c);
  }
  if (live_.size() >= max_connections_) Listen(false);
}

void Loop::Resume(Connection* c) {
  if (c->out_start < c->out_end) {
    if (!Flush(c)) return Close(c);
    if (c->out_start < c->out_end) return Arm(c, EPOLLOUT);
    c->last_progress_ms = NowMs();
  }
  if (c->closing) return Close(c);
  if (c->answered) {
    c->answered = false;
    if (!c->reader.keep_connection() || stopping_) return Close(c);
    c->reader.Answered();
    c->request_start_ms = NowMs();
  }
  ReadFrom(c);
}

void Loop::ReadFrom(Connection* c) {
  if (c->stash_size > 0) {
    size_t size = c->stash_size;
    memcpy(buffer_, c->stash, size);
    c->stash_size = 0;
    if (Take(c, buffer_, size) != Outcome::kGoOn) return;
  }
  for (;;) {
    ssize_t n = recv(c->fd, buffer_, sizeof buffer_, 0);
    if (n > 0) {
      c->last_progress_ms = NowMs();
      if (Take(c, buffer_, static_cast<size_t>(n)) != Outcome::kGoOn) return;
      // A short read took all there was; epoll says when there is more.
      if (static_cast<size_t>(n) < sizeof buffer_) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return Close(c);  // the client is gone, or the connection broke
  }
  Arm(c, c->out_start < c->out_end ? EPOLLIN | EPOLLOUT : EPOLLIN);
}

Loop::Outcome Loop::Take(Connection* c, const unsigned char* data, size_t size) {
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
        c->in_batch = true;
        ++in_batch_;
        {
          std::lock_guard<std::mutex> hold(handoff_->mutex);
          handoff_->waiting.push_back(c);
        }
        handoff_->wake.notify_one();
        return Outcome::kHanded;
      }
      case fcgi::Event::kValues:
        reply_size = fcgi::AppendValues(c->reader.values_asked(), max_connections_, reply);
        c->reader.Answered();
        break;
      case fcgi::Event::kUnknownType:
        reply_size = fcgi::AppendUnknownType(c->reader.unknown_type(), reply);
        break;
      case fcgi::Event::kRefused:
        reply_size = fcgi::AppendEndRequest(c->reader.refused_id(), 0, c->reader.refused_status(),
                                            reply);
        break;
      case fcgi::Event::kAborted:
        reply_size =
            fcgi::AppendEndRequest(c->reader.refused_id(), 0, fcgi::kRequestComplete, reply);
        if (!c->reader.keep_connection()) c->closing = true;
        c->request_start_ms = NowMs();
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
  if (c->out_start < c->out_end && !Flush(c)) {
    Close(c);
    return Outcome::kClosed;
  }
  if (c->closing && c->out_start == c->out_end) {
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
  Connection* last = live_.back();
  live_[c->live_index] = last;
  last->live_index = c->live_index;
  live_.pop_back();
  spare_.push_back(c);
  if (!stopping_ && live_.size() < max_connections_) Listen(true);
}

void Loop::TakeAnswered() {
  uint64_t count;
  ssize_t ignored = read(handoff_->answered_event, &count, sizeof count);
  (void)ignored;
  {
    std::lock_guard<std::mutex> hold(handoff_->mutex);
    answered_.swap(handoff_->answered);
  }
  for (Connection* c : answered_) {
    c->in_batch = false;
    --in_batch_;
    c->last_progress_ms = NowMs();
    Resume(c);
  }
  answered_.clear();
}

void Loop::Sweep() {
  const int64_t now = NowMs();
  if (now - last_sweep_ms_ < 1000) return;
  last_sweep_ms_ = now;
  for (size_t i = live_.size(); i-- > 0;) {
    Connection* c = live_[i];
    if (c->in_batch) continue;
    const bool idle = now - c->last_progress_ms > kIdleSeconds * 1000;
    const bool slow = c->reader.in_request() && now - c->request_start_ms > kRequestSeconds * 1000;
    if (idle || slow) Close(c);
  }
}

void Loop::BeginStop() {
  stopping_ = true;
  Listen(false);
  // Requests not yet whole are not in hand: their connections go, and the
  // web server answers them as it answers a responder that went away.
  for (size_t i = live_.size(); i-- > 0;) {
    if (!live_[i]->in_batch) Close(live_[i]);
  }
}

}  // namespace

int Serve(int listener, const platform::PathChar* counter_file, const char* program,
          const char* fixed_fragment) {
  int listening = 0;
  socklen_t length = sizeof listening;
  if (getsockopt(listener, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) {
    hit::Output log;
    log.Append(program, strlen(program));
    log.Append(": standard input is not a listening socket: the responder is started by its "
               "socket unit (systemd) or by spawn-fcgi, which hand it one\n");
    platform::WriteStderr(log.data(), log.size());
    return 1;
  }
  // The stop signals are taken through a descriptor, in the loop, by every
  // thread's mask: blocked before the counting thread starts, so that it
  // inherits the mask, and so that neither thread is ever cut short by one.
  // (A signal that was ignored when the process started is still delivered
  // to the descriptor, since a blocked signal is never discarded.)
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  int signals = signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);

  // Accepting must never wait: a connection gone before accept4 takes it
  // would otherwise stop the loop.
  int flags = fcntl(listener, F_GETFL);
  if (flags >= 0) fcntl(listener, F_SETFL, flags | O_NONBLOCK);

  // As many connections as descriptors allow, past the loop's own few.
  rlimit files;
  uint32_t max_connections = kMaxConnections;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    if (files.rlim_cur < files.rlim_max && files.rlim_cur < kMaxConnections + 64) {
      files.rlim_cur = files.rlim_max < kMaxConnections + 64 ? files.rlim_max : kMaxConnections + 64;
      setrlimit(RLIMIT_NOFILE, &files);
      getrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < kMaxConnections + 64) {
      max_connections = files.rlim_cur > 80 ? static_cast<uint32_t>(files.rlim_cur - 64) : 16;
    }
  }

  Handoff handoff;
  handoff.counter_file = counter_file;
  handoff.program = program;
  handoff.fixed_fragment = fixed_fragment;
  handoff.answered_event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  handoff.waiting.reserve(1024);
  handoff.answered.reserve(1024);
  int status = 1;
  {
    Loop loop(listener, &handoff, max_connections);
    pthread_t counting;
    if (signals >= 0 && handoff.answered_event >= 0 && loop.Start(signals, program) &&
        pthread_create(&counting, nullptr, CountBatches, &handoff) == 0) {
      loop.Run();
      {
        std::lock_guard<std::mutex> hold(handoff.mutex);
        handoff.stop = true;
      }
      handoff.wake.notify_one();
      pthread_join(counting, nullptr);
      status = 0;
    } else if (signals < 0 || handoff.answered_event < 0) {
      hit::Output log;
      log.Append(program, strlen(program));
      log.Append(": cannot set up: ");
      const char* reason = strerror(errno);
      log.Append(reason, strlen(reason));
      log.Append("\n");
      platform::WriteStderr(log.data(), log.size());
    }
  }
  if (handoff.answered_event >= 0) close(handoff.answered_event);
  if (signals >= 0) close(signals);
  return status;
}

}  // namespace responder
