// Start-up: the responder's face (responder.h). Its policy is decided
// here, once: which sockets it serves, that it never runs as root, that
// no one may trace it, how many connections its descriptors allow, and how
// the stop signals come. Each failure comes back here as a StartError,
// and this is where its one line is said; then it serves, in one worker or
// under the supervisor.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "responder/internal.h"

namespace responder {
namespace {

// Descriptors set aside for the loop's own and a batch's (the directory's
// steps, the lock file and the counter file), past the connections.
constexpr uint32_t kOwnDescriptors = 64;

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

// Root would be a process that any request could reach, acting with every
// right on the machine (and a process whose real or saved user is root can
// become root again whenever it likes). A per-hit run by root decides
// afresh each time whom to act as, which a process that stays running
// cannot undo.
StartError RefuseRoot() {
  uid_t real, effective, saved;
  if (getresuid(&real, &effective, &saved) != 0 || real == 0 || effective == 0 || saved == 0) {
    return {StartFailure::kRoot};
  }
  return {};
}

// Makes each of the sockets one that an accept never waits on: a
// connection gone before accept4 takes it would otherwise stop the loop.
// Fails where there is none, or one is no listening socket.
StartError PrepareListeners(const Listeners& listeners) {
  if (listeners.count == 0) return {StartFailure::kNoListener};
  for (size_t i = 0; i < listeners.count; ++i) {
    const int fd = listeners.fds[i];
    if (!IsListening(fd)) return {StartFailure::kNotListening, 0, fd};
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  return {};
}

// The stop signals' descriptor, or -1 with errno. They are taken in the
// loop, between batches: blocked, so that none cuts a batch short. (A
// signal that was ignored when the process started is still delivered to
// the descriptor, since a blocked signal is never discarded.)
int BlockStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  return signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
}

// As many connections as descriptors allow, past the loop's own few: the
// open-file limit raised towards what kMaxConnections needs, as far as its
// hard limit lets it.
uint32_t MaxConnections() {
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return kMaxConnections;
  const rlim_t wanted = kMaxConnections + kOwnDescriptors;
  if (files.rlim_cur < files.rlim_max && files.rlim_cur < wanted) {
    files.rlim_cur = files.rlim_max < wanted ? files.rlim_max : wanted;
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur >= wanted) return kMaxConnections;
  return files.rlim_cur > kOwnDescriptors + 8
             ? static_cast<uint32_t>(files.rlim_cur - kOwnDescriptors)
             : 8;
}

// Serves in one worker, or (where there are two cores) shares the
// connections out among the workers: together they hold no more than one
// would.
StartError ServeWith(const Settings& settings, uint32_t max_connections, int signals) {
  const int workers = WorkerCount();
  if (workers == 1) return RunWorker(settings, max_connections, signals);
  const uint32_t each = max_connections / static_cast<uint32_t>(workers);
  return Supervise(settings, each < 4 ? 4 : each, signals, workers);
}

// Everything Serve does, its failure as a value.
StartError Start(const Listeners& listeners, Settings* settings) {
  // The responder runs as the web server's account, as every script of
  // that account does; none of them may trace it, take its descriptors
  // (pidfd_getfd), or open them or its memory through /proc, which a
  // process that may be dumped lets its own account do. Its standard error
  // may be a log file that the account itself may not open. Not dumpable,
  // those are root's alone (as OpenSSH's privilege-separated processes
  // are); the process itself still reaches its own /proc/self.
  prctl(PR_SET_DUMPABLE, 0UL, 0UL, 0UL, 0UL);
  StartError error = RefuseRoot();
  if (error.ok()) error = PrepareListeners(listeners);
  if (!error.ok()) return error;
  const int signals = BlockStopSignals();
  const int signals_error = errno;
  const uint32_t max_connections = MaxConnections();
  if (signals < 0) return {StartFailure::kSetUp, signals_error};
  settings->total_connections = max_connections;
  settings->listeners = listeners;
  return ServeWith(*settings, max_connections, signals);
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

int Serve(const Listeners& listeners, const platform::PathChar* counter_file,
          const platform::PathChar* pictures_directory, const char* program,
          const char* fixed_fragment, void (*stand_in_count)()) {
  Settings settings;
  settings.counter_file = counter_file;
  settings.pictures_directory = pictures_directory;
  settings.program = program;
  settings.fixed_fragment = fixed_fragment;
  settings.stand_in_count = stand_in_count;
  const StartError error = Start(listeners, &settings);
  if (error.ok()) return 0;
  SayStartFailure(program, error);
  return 1;
}

}  // namespace responder
