// One worker: its event loop's rounds, and its connections' lives, from
// accept to close. Each round reads whatever its connections have sent,
// and every request made whole joins the batch; then the batch is counted
// and answered. Requests that come in while it is counted wait in their
// sockets, and make the next batch: the busier the server, the more hits
// share a flush. The worker acts on what each connection's turn came to
// (connection.cc); the sockets' rooms are admission.cc's, the counting
// batch.cc's.
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "responder/internal.h"

namespace responder {
namespace {

// How long the sockets are let be after the worker ran out of descriptors.
constexpr int64_t kPauseAfterNoDescriptorMs = 200;
// How often idle and slow connections are looked for.
constexpr int64_t kSweepMs = 1000;
// The most connections accepted from a socket in one turn, so that
// connections already open are read between them.
constexpr int kAcceptsPerTurn = 64;
// The descriptors that a batch's count may hold at once (the directory,
// a step of its walk, the lock file, the counter file and its
// replacement), and a margin: kept free of connections.
constexpr uint32_t kCountDescriptors = 8;

// The most of `wanted` connections that leave kCountDescriptors free under
// the open-file limit, past the descriptors open now (the worker's own, and
// any that its starter handed on): free ones are looked for one by one, as
// far as there are enough. A limit too low for even that leaves one
// connection, whose counts may then fail for want of a descriptor, and say
// so; with none the worker would answer nothing at all.
uint32_t ConnectionsUnderLimit(uint32_t wanted) {
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return wanted;
  const rlim_t needed = static_cast<rlim_t>(wanted) + kCountDescriptors;
  rlim_t free_descriptors = 0;
  for (rlim_t fd = 0; fd < files.rlim_cur && free_descriptors < needed; ++fd) {
    if (fcntl(static_cast<int>(fd), F_GETFD) < 0 && errno == EBADF) ++free_descriptors;
  }
  if (free_descriptors >= needed) return wanted;
  return free_descriptors > kCountDescriptors
             ? static_cast<uint32_t>(free_descriptors - kCountDescriptors)
             : 1;
}

class Worker {
 public:
  Worker(const Settings& settings, uint32_t max_connections)
      : settings_(settings), max_connections_(max_connections) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  // Sets up the worker's loop, with `signals` the stop signals' descriptor.
  StartError Start(int signals);
  // Serves until a stop signal, and the requests already whole are answered.
  void Run();

 private:
  // The procs that the loop calls.
  static void ListenerReady(void* worker, void* listener);
  static void ConnectionReady(void* worker, void* connection);
  static void SignalsReady(void* worker, void* unused);
  static void SweepDue(void* worker, int64_t now);
  static void PauseOver(void* worker, int64_t now);

  // Takes the connections waiting on socket `listener`, as many as a turn
  // and the rooms allow, and reads each once.
  void Accept(size_t listener);
  Connection* TakeConnection(size_t listener, int fd);
  // A ready connection's turn, and what the worker does with its outcome:
  // watch it again, put it in the batch, or close it.
  void Resume(Connection* c);
  void Act(Connection* c, Turn turn);
  TurnContext Context();
  void Arm(Connection* c, uint32_t what);
  // Closes `c` and lets go of its place, its room and its spill.
  void Close(Connection* c);
  // After each round's events: the floor let go, a stop begun.
  void EndRound(int ready);
  // Counts and answers the batch, and gives each answered one its turn.
  void CountBatch();
  // Closes the connections past their idle or request bound, and says the
  // lines held back.
  void Sweep(int64_t now);
  // Takes no more connections, and closes those with no whole request.
  void BeginStop();
  void ListenWhereThereIsRoom();

  Settings settings_;
  uint32_t max_connections_;
  EventLoop loop_;
  Admission admission_{settings_.program};
  Batch batch_{settings_};
  FileEvent signals_;
  TimeEvent sweep_;
  TimeEvent pause_;
  bool stop_asked_ = false;
  bool stopping_ = false;
  // While the sockets are let be, for want of descriptors.
  bool paused_ = false;
  std::vector<Connection*> live_;
  std::vector<Connection*> spare_;
  std::vector<Connection*> answered_;
  // The earliest that bytes read now may have come: while a batch is
  // counted nothing is read, and what came meanwhile is read after it, in
  // the next round; at any other time they are read as they come (kNever).
  int64_t floor_ms_ = kNever;
  unsigned char buffer_[64 * 1024];
};

Worker::~Worker() {
  for (Connection* c : live_) {
    close(c->socket.fd);
    delete c;
  }
  for (Connection* c : spare_) delete c;
}

StartError Worker::Start(int signals) {
  signals_ = {signals, &Worker::SignalsReady, this, nullptr};
  int error = loop_.Open();
  if (error == 0) error = loop_.Watch(&signals_, kReadable, false);
  if (error != 0) return {StartFailure::kNoWait, error};
  batch_.Start();
  // Its descriptors are all open now: the connections are what is left.
  max_connections_ = ConnectionsUnderLimit(max_connections_);
  live_.reserve(max_connections_);
  answered_.reserve(1024);
  // The worker's connections shared out among the sockets, each its part.
  admission_.Setup(settings_.listeners, max_connections_);
  for (size_t i = 0; i < admission_.count(); ++i) {
    FileEvent& socket = admission_.listener(i).socket;
    socket.proc = &Worker::ListenerReady;
    socket.client = this;
    socket.subject = &admission_.listener(i);
  }
  sweep_ = {&Worker::SweepDue, this};
  pause_ = {&Worker::PauseOver, this};
  loop_.Schedule(&sweep_, NowMs());
  ListenWhereThereIsRoom();
  return {};
}

// While a floor is set (what came during the last count is still to be
// read), a round only looks: a round that waited first would read bytes
// that came during the wait as if they had come during the count, and cut
// their lock wait short by as much.
void Worker::Run() {
  while (!stopping_ || !batch_.empty()) {
    EndRound(loop_.Poll(batch_.empty() && floor_ms_ == kNever));
    if (!batch_.empty()) CountBatch();
    loop_.RunDueTimers();
  }
  batch_.SayHeld(kNever);
}

// Once every ready connection has had its turn, what is still unread came
// after this round read it, but for what a full read left, which its
// connection keeps the floor of. A stop is begun only now: closing
// connections during the round could close one whose event is still to
// come in it.
void Worker::EndRound(int ready) {
  if (ready >= 0 && ready < EventLoop::kMaxReadyPerRound) floor_ms_ = kNever;
  if (stop_asked_ && !stopping_) BeginStop();
}

void Worker::ListenerReady(void* worker, void* listener) {
  Worker* self = static_cast<Worker*>(worker);
  Admission::Listener* l = static_cast<Admission::Listener*>(listener);
  self->Accept(static_cast<size_t>(l - &self->admission_.listener(0)));
}

void Worker::ConnectionReady(void* worker, void* connection) {
  static_cast<Worker*>(worker)->Resume(static_cast<Connection*>(connection));
}

void Worker::SignalsReady(void* worker, void*) {
  Worker* self = static_cast<Worker*>(worker);
  signalfd_siginfo info;
  ssize_t ignored = read(self->signals_.fd, &info, sizeof info);
  (void)ignored;
  self->stop_asked_ = true;
}

void Worker::SweepDue(void* worker, int64_t now) {
  Worker* self = static_cast<Worker*>(worker);
  self->loop_.Schedule(&self->sweep_, now + kSweepMs);
  self->Sweep(now);
}

void Worker::PauseOver(void* worker, int64_t) {
  Worker* self = static_cast<Worker*>(worker);
  self->paused_ = false;
  self->ListenWhereThereIsRoom();
}

// Listens on every socket whose room is not full, and on none while the
// worker holds all it may, or waits for descriptors to come free. Only one
// of the workers that wait on a socket is woken for each connection.
void Worker::ListenWhereThereIsRoom() {
  const bool any = !stopping_ && !paused_ && live_.size() < max_connections_;
  for (size_t i = 0; i < admission_.count(); ++i) {
    FileEvent* socket = &admission_.listener(i).socket;
    const bool on = any && admission_.HasRoom(i);
    if (on == socket->registered) continue;
    if (on) {
      loop_.Watch(socket, kReadable, true);
    } else {
      loop_.Forget(socket);
    }
  }
}

void Worker::Accept(size_t listener) {
  const int listening = admission_.listener(listener).socket.fd;
  for (int i = 0;
       i < kAcceptsPerTurn && live_.size() < max_connections_ && admission_.HasRoom(listener);
       ++i) {
    const int fd = accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // No descriptor to spare: the sockets are let be for a moment (they
      // would otherwise be ready again at once, and the loop spin), and the
      // rest wait in their queues. Otherwise nothing is left to accept, or
      // a connection went before it was taken.
      if (errno == EMFILE || errno == ENFILE) {
        paused_ = true;
        loop_.Schedule(&pause_, NowMs() + kPauseAfterNoDescriptorMs);
        ListenWhereThereIsRoom();
      }
      return;
    }
    Connection* c = TakeConnection(listener, fd);
    // A web server sends its request as soon as it connects: most often it
    // is there already, and is read without waiting for the loop.
    if (c != nullptr) Act(c, ReadTurn(c, Context()));
  }
  ListenWhereThereIsRoom();
}

// The connection for `fd`, come from socket `listener`, made live; none
// where it is closed before anything is read from it: its account holds
// its share already, and the rest is kept for the others.
Connection* Worker::TakeConnection(size_t listener, int fd) {
  uint8_t account = kNoAccount;
  if (!admission_.Admit(listener, fd, &account)) {
    close(fd);
    return nullptr;
  }
  Connection* c;
  if (spare_.empty()) {
    c = new Connection;
  } else {
    c = spare_.back();
    spare_.pop_back();
  }
  StartConnection(c, fd, NowMs());
  c->socket.proc = &Worker::ConnectionReady;
  c->socket.client = this;
  c->socket.subject = c;
  c->listener = static_cast<uint8_t>(listener);
  c->account = account;
  c->live_index = live_.size();
  live_.push_back(c);
  return c;
}

// What a connection's turn needs: the worker's one read buffer, and where
// the round stands.
TurnContext Worker::Context() {
  return {buffer_, sizeof buffer_, floor_ms_, settings_.total_connections, stopping_};
}

void Worker::Resume(Connection* c) { Act(c, ResumeTurn(c, Context())); }

void Worker::Act(Connection* c, Turn turn) {
  switch (turn) {
    case Turn::kAwaitRead:
      return Arm(c, kReadable);
    case Turn::kAwaitReadOrWrite:
      return Arm(c, kReadable | kWritable);
    case Turn::kAwaitWrite:
      return Arm(c, kWritable);
    case Turn::kWhole:
      return batch_.Add(c);
    case Turn::kClose:
      return Close(c);
  }
}

// One event at a time per connection: it is read or written again only
// after it has been handled, and not at all while it is in a batch.
void Worker::Arm(Connection* c, uint32_t what) {
  if (loop_.ArmOnce(&c->socket, what) != 0) Close(c);
}

void Worker::Close(Connection* c) {
  close(c->socket.fd);  // which takes it out of epoll
  EventLoop::Closed(&c->socket);
  DropSpill(c);
  admission_.Release(c->listener, c->account);
  Connection* last = live_.back();
  live_[c->live_index] = last;
  last->live_index = c->live_index;
  live_.pop_back();
  spare_.push_back(c);
  ListenWhereThereIsRoom();
}

// The one clock read before the count; from here on nothing is read until
// the batch is answered. Answering may make the next request of a kept
// connection whole, which joins the next batch.
void Worker::CountBatch() {
  const int64_t start = NowMs();
  floor_ms_ = start;
  batch_.CountAndAnswer(start, &answered_);
  const int64_t now = NowMs();
  for (Connection* c : answered_) {
    c->idle_from_ms = now;
    Resume(c);
  }
  answered_.clear();
}

void Worker::Sweep(int64_t now) {
  admission_.SayRefusals(now);
  batch_.SayHeld(now);
  for (size_t i = live_.size(); i-- > 0;) {
    Connection* c = live_[i];
    if (InBatch(*c)) continue;
    const bool idle = now - c->idle_from_ms > kIdleSeconds * 1000;
    // No whole request since its last answer (or its start), whatever it
    // sent meanwhile: a connection that keeps sending records, queries or
    // aborted requests but no whole request is not a web server's.
    const bool slow = now - c->request_from_ms > kRequestSeconds * 1000;
    if (idle || slow) Close(c);
  }
}

// Requests not yet whole are not in hand: their connections go, and the
// web server answers them as it answers a responder that went away.
void Worker::BeginStop() {
  stopping_ = true;
  ListenWhereThereIsRoom();
  for (size_t i = live_.size(); i-- > 0;) {
    if (!InBatch(*live_[i])) Close(live_[i]);
  }
}

}  // namespace

StartError RunWorker(const Settings& settings, uint32_t max_connections, int signals) {
  Worker worker(settings, max_connections);
  const StartError started = worker.Start(signals);
  if (!started.ok()) return started;
  worker.Run();
  return {};
}

}  // namespace responder
