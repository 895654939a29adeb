// The responder's parts as they see each other (responder.h is its face to
// the program). Each lives in a file of its own under src/responder/:
//
//   start.cc       Serve: the start-up policy (the sockets, the account, the
//                  descriptors), then one worker or the supervisor
//   supervisor.cc  the workers' parent: starts them, restarts, stops them
//   worker.cc      one worker: its loop's rounds, its connections' lives
//   admission.cc   the sockets' rooms and each account's share of them
//   batch.cc       counting a batch of whole requests, and answering them
//   siblings.cc    the workers' turns at the counter's lock
//   connection.cc  a connection's bytes: reading records, queueing replies
//   log.cc         the lines written on standard error
//   loop.h, .cc    the event loop: descriptors and timers, nothing else
//
// Each part calls only those listed below it here, and the loop.
#ifndef HIT_COUNTER_RESPONDER_INTERNAL_H_
#define HIT_COUNTER_RESPONDER_INTERNAL_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <vector>

#include "fcgi_records.h"
#include "hit_run.h"
#include "platform.h"
#include "responder.h"
#include "responder/loop.h"
#include "svg_image.h"

namespace responder {

// What every worker is given: where it counts, what it shows, the name
// its lines go under, and the sockets it serves.
struct Settings {
  const platform::PathChar* counter_file = nullptr;
  const platform::PathChar* pictures_directory = nullptr;
  const char* program = nullptr;
  const char* fixed_fragment = nullptr;
  // With fixed_fragment, what a batch with hits calls in place of its count.
  void (*stand_in_count)() = nullptr;
  // What all the workers together hold, which a server that asks is told.
  uint32_t total_connections = kMaxConnections;
  Listeners listeners;
  // Where there are several workers, the mutex that gives them their turns
  // at the counter's lock (siblings.cc); else none.
  pthread_mutex_t* siblings = nullptr;
};

// ---- Start-up (start.cc, supervisor.cc, worker.cc) -------------------------

// Why the responder could not serve, carried back to the one line that
// says it (SayStartFailure).
enum class StartFailure : uint8_t {
  kNone,
  kNoListener,    // no listening socket was handed on
  kNotListening,  // `fd`, handed on as a listening socket, is none
  kRoot,          // the process is root's (its real, effective or saved user)
  kSetUp,         // a signals' descriptor could not be made: `os_error`
  kNoWait,        // a worker's epoll could not be made or set up: `os_error`
  kNoWorker,      // a worker could not be forked: `os_error`
};
struct StartError {
  StartFailure failure = StartFailure::kNone;
  int os_error = 0;
  int fd = -1;
  bool ok() const { return failure == StartFailure::kNone; }
};

// How many workers serve the sockets (supervisor.cc).
int WorkerCount();
// Runs `count` worker processes, each holding up to `max_connections`,
// until a stop signal (the stop signals blocked, `signals` their worker's
// descriptor, which this closes); restarts any that ends meanwhile.
// Returns once every worker has ended, or why it could not begin.
StartError Supervise(const Settings& settings, uint32_t max_connections, int signals, int count);
// Serves in this process, with `signals` the stop signals' descriptor
// (worker.cc): returns after a stop, or why it could not begin.
StartError RunWorker(const Settings& settings, uint32_t max_connections, int signals);

// ---- Lines on standard error (log.cc) --------------------------------------

// Writes "PROGRAM: WHAT" and a line end; SayWithReason adds ": " and the
// system's words for `os_error`.
void Say(const char* program, const char* what);
void SayWithReason(const char* program, const char* what, int os_error);
// The one line that says why the responder could not start.
void SayStartFailure(const char* program, const StartError& error);

// How often at most a worker says that it refused connections, and the
// window of the bound on failing batches' lines (batch.cc).
inline constexpr int64_t kRefusalLogMs = 10 * 1000;

// ---- A connection (connection.cc) ------------------------------------------

// Bytes read past a whole request (a client that sends its next records
// before the answer): kept for after the answer, up to this many.
inline constexpr size_t kStashCapacity = 1024;
// A fragment's answer, and the few short replies that may wait before it.
// What an answer leaves past it (an image's, which may be far larger)
// waits in the connection's spill, made only while it waits.
inline constexpr size_t kOutCapacity =
    hit::Output::kCapacity + fcgi::AnswerFraming(hit::Output::kCapacity) + 1024;
// The largest answer's records.
inline constexpr size_t kMaxRecordsBytes =
    svg::kMaxAnswerBytes + fcgi::AnswerFraming(svg::kMaxAnswerBytes);
// An account entry for a connection whose account is not told apart.
inline constexpr uint8_t kNoAccount = 0xff;

// Where a connection stands between its requests.
enum class Stage : uint8_t {
  kReading,      // its next request is not whole yet: it is read as it comes
  kInBatch,      // whole, and waiting in the batch for its count; not read
  kLastInBatch,  // the same, and to be closed once answered (it sent more
                 // ahead than is kept, or its request before was aborted
                 // and the connection is not to be kept)
  kAnswered,     // answered; once the answer has gone, its reader is told,
                 // and it is read on
  kClosing,      // to be closed once what it has to send has gone: aborted,
                 // cut off, or broken while being answered
};

struct Connection {
  FileEvent socket;
  Stage stage = Stage::kReading;
  // Its place among the worker's connections, the listening socket it
  // came from, and its entry in that socket's accounts (or kNoAccount).
  size_t live_index = 0;
  uint8_t listener = 0;
  uint8_t account = kNoAccount;
  // The start of the kIdleSeconds bound: its last progress (bytes read,
  // or its answer sent, or its start).
  int64_t idle_from_ms = 0;
  // The start of the kRequestSeconds bound: when its last request was
  // answered, or it was accepted, however it begins, aborts or queries
  // meanwhile.
  int64_t request_from_ms = 0;
  // The earliest that bytes still unread in its socket may have come, where
  // its last turn ended with more to read (else kNever).
  int64_t unread_floor_ms = kNever;
  // When its request became whole, or a little before (the earliest its
  // last bytes may have come: they may have waited unread while a batch
  // was counted); and the end of its wait for the counter's lock, as long
  // as a per-hit run would wait from then.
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

inline bool InBatch(const Connection& c) {
  return c.stage == Stage::kInBatch || c.stage == Stage::kLastInBatch;
}

// What a connection's turn came to: what its worker does with it next.
enum class Turn : uint8_t {
  kAwaitRead,         // watch it for bytes
  kAwaitReadOrWrite,  // for bytes, or room for what it has to send
  kAwaitWrite,        // for room for what it has to send, only
  kWhole,             // its request is whole: it joins the batch
  kClose,             // close it now
};

// What a connection's turn needs of its worker.
struct TurnContext {
  unsigned char* buffer;  // where it reads: one read a turn, at most this
  size_t buffer_size;
  int64_t floor_ms;  // the earliest that bytes read now may have come
  uint32_t total_connections;
  bool stopping;
};

// Makes `c` a new connection on `fd`, accepted at `now`.
void StartConnection(Connection* c, int fd, int64_t now);
// A ready connection's turn: sends what waits, then (unless it is to go)
// tells its reader of an answer that has gone, and reads once.
Turn ResumeTurn(Connection* c, const TurnContext& context);
// Reads once from `c` and takes the records read: see TurnContext.
Turn ReadTurn(Connection* c, const TurnContext& context);
// Whether `c` has bytes waiting to be sent.
bool Pending(const Connection* c);
// Sends an answer's records at once where nothing waits before them, and
// queues what the socket did not take (then sends what it can); false where
// the connection is to go.
bool SendAnswer(Connection* c, const unsigned char* records, size_t size);
// Gives back the memory of `c`'s spill: once it has gone, or `c` is closed.
void DropSpill(Connection* c);

// ---- The sockets' rooms (admission.cc) -------------------------------------

// The accounts (peer users) a worker tells apart in its share of
// connections: the web servers that may reach the socket are its owner and
// the members of its group, a few. Past that many at once, the others are
// counted together in the last entry, under the one share.
inline constexpr size_t kAccountSlots = 16;

// A worker's rooms: each listening socket has an equal part of its
// connections, of which no one account holds more than three quarters.
// Each worker keeps its own, with no word between them: either may be the
// one woken for a connection, and each leaves room of its own, so
// whichever takes it has some.
class Admission {
 public:
  struct Account {
    uid_t uid = 0;
    uint32_t count = 0;
  };
  struct Listener {
    FileEvent socket;
    // Whether its connections are told apart by their peer's account: on a
    // Unix socket, where the kernel says whose process connected.
    bool by_account = false;
    // The most connections from it at once in this worker, the most that
    // one account may hold of them, and how many it holds.
    uint32_t room = 0;
    uint32_t share = 0;
    uint32_t held = 0;
    Account accounts[kAccountSlots];
  };

  explicit Admission(const char* program) : program_(program) {}
  // Shares `max_connections` out among the sockets of `listeners`.
  void Setup(const Listeners& listeners, uint32_t max_connections);
  size_t count() const { return count_; }
  Listener& listener(size_t i) { return listeners_[i]; }
  bool HasRoom(size_t i) const { return listeners_[i].held < listeners_[i].room; }
  // Holds connection `fd`, from socket `i`, against its account's share,
  // and sets `*account` to its entry; false where the account holds its
  // share already (the refusal is counted, and said: SayRefusals).
  bool Admit(size_t i, int fd, uint8_t* account);
  // Lets go of a connection that Admit held.
  void Release(size_t i, uint8_t account);
  // One line for the refusals since the last, at most every kRefusalLogMs.
  void SayRefusals(int64_t now);

 private:
  uint8_t AccountSlot(Listener* l, uid_t uid);

  const char* program_;
  Listener listeners_[kMaxListeners];
  size_t count_ = 0;
  // Connections refused since the last line said so, the last one's
  // account and share, and when the next line may be written.
  uint32_t refused_ = 0;
  uid_t refused_uid_ = 0;
  uint32_t refused_share_ = 0;
  int64_t next_refusal_log_ms_ = 0;
};

// ---- The workers' turns (siblings.cc) --------------------------------------

// Makes the mutex that the workers forked after it share (in memory shared
// with them, robust: a holder's death hands it on), or nullptr where the
// system would not.
pthread_mutex_t* MakeSiblingsMutex();

// A worker's turns at the counter's lock, among its siblings: taken before
// a batch's count, let go once the file lock is (counter::Unlocked), so a
// worker that meets its sibling waits in the kernel rather than in the file
// lock's pauses. With no mutex, every turn is had at once.
class Siblings {
 public:
  explicit Siblings(pthread_mutex_t* mutex) : mutex_(mutex) {}
  Siblings(const Siblings&) = delete;
  Siblings& operator=(const Siblings&) = delete;
  // Waits for the turn until `deadline_ms` (NowMs's clock) at the latest;
  // whether it is held (false: the wait ran out, or the mutex failed).
  bool Take(int64_t deadline_ms);
  // Lets go of the turn, where held.
  void Let();
  // Let, as counter::Unlocked calls it.
  static void LetGo(void* siblings);

 private:
  pthread_mutex_t* mutex_;
  bool held_ = false;
};

// ---- Batches (batch.cc) ----------------------------------------------------

// What a worker makes its answers in, and its failing batches' lines
// (batch.cc).
struct Answering;

// The whole requests that wait for their count, and what answers them.
class Batch {
 public:
  explicit Batch(const Settings& settings);
  ~Batch();
  // Makes the room its answers are made in (once, at the worker's start).
  void Start();
  void Add(Connection* c) { gathered_.push_back(c); }
  bool empty() const { return gathered_.empty(); }
  // Counts the requests gathered, `start_ms` the one clock read before the
  // count, and answers every one whose count is done, in order, into
  // `answered`; those that found the lock held and may wait on stay, first
  // in the next batch.
  void CountAndAnswer(int64_t start_ms, std::vector<Connection*>* answered);
  // Says the failing batches' lines held back, once their window is over
  // (or at once, with `now` past every window: at the end).
  void SayHeld(int64_t now);

 private:
  const Settings& settings_;
  std::unique_ptr<Answering> answering_;
  std::vector<Connection*> gathered_;
  Siblings siblings_;
};

}  // namespace responder

#endif  // HIT_COUNTER_RESPONDER_INTERNAL_H_
