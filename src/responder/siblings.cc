// The workers' own turns at the counter's lock. Two workers of one
// responder would otherwise meet each other's file lock and wait for it in
// the platform's pauses, which are made for holders that say nothing when
// they let go (per-hit runs, another NFS client, an administrator's flock):
// a worker sleeps out its pause while its sibling let go long before. A
// process-shared mutex, made before the workers are forked, queues them in
// the kernel instead: a worker that meets its sibling sleeps until the
// sibling lets go, then takes the file lock, which is then normally free.
// The file lock still keeps the count exact; the mutex only orders the
// workers, so any failure of it leaves a worker with the file lock's
// rules alone, as before.
#include <errno.h>
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>

#include "responder/internal.h"

namespace responder {

pthread_mutex_t* MakeSiblingsMutex() {
  void* shared = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return nullptr;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  // A worker killed while it holds the mutex (the OOM killer, an
  // administrator's kill) hands it on to the next that waits for it.
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_t* mutex = static_cast<pthread_mutex_t*>(shared);
  const int made = pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (made == 0) return mutex;
  munmap(shared, sizeof(pthread_mutex_t));
  return nullptr;
}

bool Siblings::Take(int64_t deadline_ms) {
  if (mutex_ == nullptr || held_) return held_;
  // NowMs's clock is the coarse one; the wait's is the precise one of the
  // same count.
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  const int64_t left_ms = deadline_ms - NowMs();
  const int64_t wait_ns = left_ms > 0 ? left_ms * 1000000 : 0;
  const int64_t end_ns = static_cast<int64_t>(until.tv_nsec) + wait_ns;
  until.tv_sec += static_cast<time_t>(end_ns / 1000000000);
  until.tv_nsec = static_cast<long>(end_ns % 1000000000);
  int taken = pthread_mutex_clocklock(mutex_, CLOCK_MONOTONIC, &until);
  // Its holder died with it: what it guarded is the file lock's turn,
  // which the kernel let go with the holder, so there is nothing to mend.
  if (taken == EOWNERDEAD) taken = pthread_mutex_consistent(mutex_);
  held_ = taken == 0;
  return held_;
}

void Siblings::Let() {
  if (!held_) return;
  held_ = false;
  pthread_mutex_unlock(mutex_);
}

void Siblings::LetGo(void* siblings) { static_cast<Siblings*>(siblings)->Let(); }

}  // namespace responder
