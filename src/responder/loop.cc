// The event loop (loop.h): epoll for the descriptors, a handful of timers
// kept in a small table, since a worker has two (its sweep, and the pause
// after it ran out of descriptors).
#include "responder/loop.h"

#include <errno.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

namespace responder {

int64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

namespace {

uint32_t EpollEvents(uint32_t what) {
  return ((what & kReadable) != 0 ? EPOLLIN : 0u) | ((what & kWritable) != 0 ? EPOLLOUT : 0u);
}

}  // namespace

EventLoop::~EventLoop() {
  if (epoll_ >= 0) close(epoll_);
}

int EventLoop::Open() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  return epoll_ >= 0 ? 0 : errno;
}

int EventLoop::Watch(FileEvent* event, uint32_t what, bool exclusive) {
  epoll_event e = {};
  e.events = EpollEvents(what) | (exclusive ? EPOLLEXCLUSIVE : 0u);
  e.data.ptr = event;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, event->fd, &e) != 0) return errno;
  event->registered = true;
  return 0;
}

int EventLoop::ArmOnce(FileEvent* event, uint32_t what) {
  epoll_event e = {};
  e.events = EpollEvents(what) | EPOLLONESHOT;
  e.data.ptr = event;
  const int op = event->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(epoll_, op, event->fd, &e) != 0) return errno;
  event->registered = true;
  return 0;
}

void EventLoop::Forget(FileEvent* event) {
  epoll_event e = {};
  epoll_ctl(epoll_, EPOLL_CTL_DEL, event->fd, &e);
  event->registered = false;
}

void EventLoop::Schedule(TimeEvent* timer, int64_t due_ms) {
  timer->due_ms = due_ms;
  for (size_t i = 0; i < timer_count_; ++i) {
    if (timers_[i] == timer) return;
  }
  if (timer_count_ < kMaxTimers) timers_[timer_count_++] = timer;
}

// Until the earliest timer is due, and at least a millisecond while one is
// to come (the coarse clock may not have reached it yet when the wait ends);
// without one, for as long as it takes.
int EventLoop::WaitMs(bool may_wait) const {
  if (!may_wait) return 0;
  int64_t earliest = kNever;
  for (size_t i = 0; i < timer_count_; ++i) {
    if (timers_[i]->due_ms < earliest) earliest = timers_[i]->due_ms;
  }
  if (earliest == kNever) return -1;
  const int64_t left = earliest - NowMs();
  return left < 1 ? 1 : left > 60 * 1000 ? 60 * 1000 : static_cast<int>(left);
}

int EventLoop::Poll(bool may_wait) {
  epoll_event events[kMaxReadyPerRound];
  const int ready = epoll_wait(epoll_, events, kMaxReadyPerRound, WaitMs(may_wait));
  for (int i = 0; i < ready; ++i) {
    FileEvent* event = static_cast<FileEvent*>(events[i].data.ptr);
    event->proc(event->client, event->subject);
  }
  return ready;
}

void EventLoop::RunDueTimers() {
  const int64_t now = NowMs();
  for (size_t i = 0; i < timer_count_; ++i) {
    TimeEvent* timer = timers_[i];
    if (timer->due_ms > now) continue;
    timer->due_ms = kNever;
    timer->proc(timer->client, now);
  }
}

}  // namespace responder
