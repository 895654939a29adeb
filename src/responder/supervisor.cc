// The workers' parent. Where there are two cores, two worker processes
// serve the one socket: each counts its own batches, the counter file's
// lock keeps them exact, and a mutex they share gives them their turns at
// it (siblings.cc). This process only makes that mutex and starts them,
// starts a new one for any that ends while it serves, and passes a stop
// signal on.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "responder/internal.h"

namespace responder {
namespace {

// What the supervisor starts its workers with.
struct Workers {
  const Settings& settings;
  uint32_t max_connections;
  sigset_t stops;
  int events;  // the supervisor's signals' descriptor, which no worker keeps
  pid_t parent;
  std::vector<pid_t> pids;
};

// The life of a forked worker: it stops as at SIGTERM, once it has
// answered its batch, when its parent is killed outright, rather than serve
// on unseen. (Not dumpable already: the first process made itself so, and a
// fork keeps that.)
[[noreturn]] void BeWorker(const Workers& workers) {
  close(workers.events);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != workers.parent) _exit(0);
  const int signals = signalfd(-1, &workers.stops, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals < 0) _exit(1);
  const StartError started = RunWorker(workers.settings, workers.max_connections, signals);
  SayStartFailure(workers.settings.program, started);
  _exit(started.ok() ? 0 : 1);
}

// Forks one worker; 0, or the errno where the system would not.
int StartWorker(Workers* workers) {
  const pid_t pid = fork();
  if (pid < 0) return errno;
  if (pid == 0) BeWorker(*workers);
  workers->pids.push_back(pid);
  return 0;
}

// Says that worker `pid` ended with wait status `status`, and is replaced:
// the administrator sees every restart in the log, a worker's as well as the
// responder's own (which its service manager or supervisor logs).
void SayWorkerEnded(const char* program, pid_t pid, int status) {
  char what[128];
  if (WIFSIGNALED(status)) {
    snprintf(what, sizeof what, "a worker (pid %ld) was killed by signal %d (%s); starting another",
             static_cast<long>(pid), WTERMSIG(status), strsignal(WTERMSIG(status)));
  } else {
    snprintf(what, sizeof what, "a worker (pid %ld) ended with status %d; starting another",
             static_cast<long>(pid), WEXITSTATUS(status));
  }
  Say(program, what);
}

// The descriptor that the stop signals and SIGCHLD come through, all three
// blocked; the stop signals in `*stops`. Children are reaped here: an
// ignored SIGCHLD handed down from whoever started the process would have
// the kernel reap them unseen, and no worker would ever be replaced nor the
// stop see them end. -1 with errno where it cannot be made.
int WatchSignals(sigset_t* stops) {
  sigemptyset(stops);
  sigaddset(stops, SIGTERM);
  sigaddset(stops, SIGINT);
  struct sigaction child = {};
  child.sa_handler = SIG_DFL;
  sigemptyset(&child.sa_mask);
  sigaction(SIGCHLD, &child, nullptr);
  sigset_t watched = *stops;
  sigaddset(&watched, SIGCHLD);
  sigprocmask(SIG_BLOCK, &watched, nullptr);
  return signalfd(-1, &watched, SFD_CLOEXEC);
}

// Takes `ended` out of the workers.
void Forget(Workers* workers, pid_t ended) {
  std::vector<pid_t>& pids = workers->pids;
  for (size_t i = 0; i < pids.size(); ++i) {
    if (pids[i] != ended) continue;
    pids[i] = pids.back();
    pids.pop_back();
    return;
  }
}

// Reaps every worker that has ended, and (unless `stopping`) starts another
// for each: at most one new worker a second, since one that cannot live (a
// socket gone bad) must not make the machine fork without end.
// The workers that ended are all reaped first, and only then replaced: a
// replacement that dies at once is reaped at the next SIGCHLD, after the
// loop has looked at its signals again, so a stop is seen even while every
// new worker dies at its start.
void ReapAndReplace(Workers* workers, bool stopping, int64_t* last_start_ms) {
  int status;
  pid_t ended;
  int to_replace = 0;
  while ((ended = waitpid(-1, &status, WNOHANG)) > 0) {
    Forget(workers, ended);
    if (stopping) continue;
    SayWorkerEnded(workers->settings.program, ended, status);
    ++to_replace;
  }
  for (; to_replace > 0; --to_replace) {
    const int64_t since = NowMs() - *last_start_ms;
    if (since < 1000) usleep(static_cast<useconds_t>((1000 - since) * 1000));
    *last_start_ms = NowMs();
    StartWorker(workers);
  }
}

}  // namespace

// How many workers serve the socket: two, where there are two cores. One
// loop reads, counts and answers in turns, and its batch's flush leaves it
// waiting; a second reads, writes and flushes its own batch meanwhile, and
// the flushes overlap. More workers split the same requests into smaller
// batches that queue for the counter's lock: on the benchmark's 15 cores,
// two served more pages than one, three, four or seven at 1 and 16
// connections, and as many as three at 64.
int WorkerCount() { return sysconf(_SC_NPROCESSORS_ONLN) >= 2 ? 2 : 1; }

StartError Supervise(const Settings& settings, uint32_t max_connections, int signals, int count) {
  close(signals);
  // Made before any worker is forked, so that every one shares it, those
  // that replace a worker too.
  Settings shared = settings;
  shared.siblings = MakeSiblingsMutex();
  Workers workers{shared, max_connections, {}, -1, getpid(), {}};
  workers.events = WatchSignals(&workers.stops);
  if (workers.events < 0) return {StartFailure::kSetUp, errno};
  for (int i = 0; i < count; ++i) {
    const int error = StartWorker(&workers);
    if (error == 0) continue;
    SayStartFailure(settings.program, {StartFailure::kNoWorker, error});
    break;
  }
  bool stopping = workers.pids.empty();
  int64_t last_start_ms = NowMs();
  while (!workers.pids.empty()) {
    signalfd_siginfo info;
    if (read(workers.events, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
      stopping = true;
      for (pid_t pid : workers.pids) kill(pid, SIGTERM);
      continue;
    }
    ReapAndReplace(&workers, stopping, &last_start_ms);
  }
  close(workers.events);
  return {};
}

}  // namespace responder
