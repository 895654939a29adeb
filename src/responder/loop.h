// The responder's event loop: descriptors that become ready, and timers
// that come due, each handed to the procedure registered with it. It knows
// nothing of FastCGI, connections or counting: it reads and writes no
// socket, only tells whoever registered one that it may now. One loop a
// worker, on one epoll instance and the coarse monotonic clock.
#ifndef HIT_COUNTER_RESPONDER_LOOP_H_
#define HIT_COUNTER_RESPONDER_LOOP_H_

#include <stddef.h>
#include <stdint.h>

namespace responder {

// Milliseconds on the coarse monotonic clock: cheap to read every round,
// to a few milliseconds, which every bound of the responder allows.
int64_t NowMs();
inline constexpr int64_t kNever = INT64_MAX;

// A descriptor as the loop watches it: once it is ready, `proc(client,
// subject)` runs. `registered` is the loop's: whether epoll holds the
// descriptor (armed, or spent after a one-shot event).
struct FileEvent {
  using Proc = void (*)(void* client, void* subject);
  int fd = -1;
  Proc proc = nullptr;
  void* client = nullptr;
  void* subject = nullptr;
  bool registered = false;
};

// A timer: once the clock reaches `due_ms`, `proc(client, now)` runs, once;
// it may schedule the timer again.
struct TimeEvent {
  using Proc = void (*)(void* client, int64_t now_ms);
  Proc proc = nullptr;
  void* client = nullptr;
  int64_t due_ms = kNever;
};

// What a descriptor is watched for.
inline constexpr uint32_t kReadable = 1, kWritable = 2;

class EventLoop {
 public:
  // The most ready descriptors handed on in one round; the rest wait for
  // the next.
  static constexpr int kMaxReadyPerRound = 256;
  static constexpr size_t kMaxTimers = 4;

  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  // Makes the epoll instance; 0, or the errno of the failure.
  int Open();

  // Watches `event` for `what` until Forget: `exclusive`, only one of the
  // loops that watch the same descriptor is woken for each readiness (a
  // listening socket shared by the workers). 0, or the errno.
  int Watch(FileEvent* event, uint32_t what, bool exclusive);
  // Watches `event` for `what` for one readiness: after it is handed on, the
  // descriptor is not watched again until armed again. 0, or the errno.
  int ArmOnce(FileEvent* event, uint32_t what);
  // Stops watching `event`.
  void Forget(FileEvent* event);
  // `event`'s descriptor was closed, which took it out of epoll.
  static void Closed(FileEvent* event) { event->registered = false; }

  // Adds `timer`, to run once at `due_ms`, or moves it there.
  void Schedule(TimeEvent* timer, int64_t due_ms);

  // One round's waiting: waits until a descriptor is ready (with `may_wait`,
  // at most until the earliest timer is due; else not at all), and hands
  // each ready one to its proc, in the order epoll gives them. Returns how
  // many there were (kMaxReadyPerRound: maybe more are ready), or -1 where
  // the wait was cut short by a signal.
  int Poll(bool may_wait);
  // Runs every timer that is due.
  void RunDueTimers();

 private:
  int WaitMs(bool may_wait) const;

  int epoll_ = -1;
  TimeEvent* timers_[kMaxTimers] = {};
  size_t timer_count_ = 0;
};

}  // namespace responder

#endif  // HIT_COUNTER_RESPONDER_LOOP_H_
