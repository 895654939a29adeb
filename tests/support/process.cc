#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

extern char** environ;

namespace testing_support {
namespace {

// Once standard error has been redirected, the message arrives in the result's err. _exit skips
// the exit handlers and stdio buffers copied from the parent, which would otherwise run or be
// flushed twice.
[[noreturn]] void ChildFail(const char* what) {
  // Only async-signal-safe calls between fork and exec.
  write(STDERR_FILENO, what, strlen(what));
  write(STDERR_FILENO, "\n", 1);
  _exit(127);
}

// In the child: puts `fds` at descriptors 3 on (by way of descriptors out
// of their way, so that none is overwritten before it is moved), and writes
// the child's process number after "LISTEN_PID=" in `listen_pid`.
void HandOnListeners(const std::vector<int>& fds, char* listen_pid) {
  int moved[16];
  const size_t count = fds.size() < 16 ? fds.size() : 16;
  for (size_t i = 0; i < count; ++i) {
    moved[i] = fcntl(fds[i], F_DUPFD, 100);
    if (moved[i] < 0) ChildFail("could not hand on a socket");
  }
  for (size_t i = 0; i < count; ++i) {
    if (dup2(moved[i], 3 + static_cast<int>(i)) < 0) ChildFail("could not hand on a socket");
    close(moved[i]);
  }
  char digits[16];
  size_t n = 0;
  for (pid_t pid = getpid(); pid > 0 && n < sizeof digits; pid /= 10) {
    digits[n++] = static_cast<char>('0' + pid % 10);
  }
  char* at = listen_pid + strlen(listen_pid);
  while (n > 0) *at++ = digits[--n];
  *at = '\0';
}

}  // namespace

bool RunningAsRoot() { return geteuid() == 0; }

Account Nobody() {
  static const Account account = [] {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) abort();
    // The ids are copied out because getpwnam's record lies in storage that later lookups may
    // overwrite.
    return Account{nobody->pw_uid, nobody->pw_gid};
  }();
  return account;
}

std::string SearchPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path == nullptr ? "" : path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    // The first match in PATH order wins; an empty result means there was none.
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

Child::Child(const std::vector<std::string>& argv, const RunOptions& options) {
  int out[2];
  int err[2];
  int go[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) {
    abort();
  }

  // Everything the child needs is made before fork.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const std::string& e : options.environment) env_strings.push_back(e);
  // LISTEN_PID is the child's own, written in the child into room made here.
  char listen_pid[32] = "LISTEN_PID=";
  if (!options.listen_fds.empty()) {
    env_strings.push_back("LISTEN_FDS=" + std::to_string(options.listen_fds.size()));
  }
  std::vector<char*> env;
  for (std::string& e : env_strings) env.push_back(e.data());
  if (!options.listen_fds.empty()) env.push_back(listen_pid);
  env.push_back(nullptr);
  const bool drop = options.unprivileged && RunningAsRoot();
  const Account taken = !drop ? Account{0, 0} : options.account ? *options.account : Nobody();

  unsigned long parent_slack = 0;
  const bool slack_in_parent = options.slack_from_parent && options.timer_slack_ns != 0;
  if (slack_in_parent) {
    parent_slack = static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL));
    prctl(PR_SET_TIMERSLACK, options.timer_slack_ns, 0UL, 0UL, 0UL);
  }
  pid_ = fork();
  if (slack_in_parent && pid_ != 0) prctl(PR_SET_TIMERSLACK, parent_slack, 0UL, 0UL, 0UL);
  if (pid_ < 0) abort();
  if (pid_ == 0) {
    close(out[0]);
    close(err[0]);
    close(go[1]);
    // A group of its own, so that a kill reaches whatever it starts too.
    setpgid(0, 0);
    int out_fd = options.discard_output ? open("/dev/null", O_WRONLY) : out[1];
    int err_fd = options.discard_output ? out_fd : err[1];
    if (out_fd < 0 || dup2(out_fd, STDOUT_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0) {
      ChildFail("could not set up stdout");
    }
    if (options.stdin_fd >= 0 && dup2(options.stdin_fd, STDIN_FILENO) < 0) {
      ChildFail("could not set up stdin");
    }
    char byte;
    // Wait for the go: the write end closes when the parent releases us.
    while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
    }
    // Only now: the go pipe's end may be one of the descriptors they take.
    if (!options.listen_fds.empty()) HandOnListeners(options.listen_fds, listen_pid);
    // Nothing but what is handed on on purpose, as a web server or a
    // service manager starts a program: a descriptor that the test's own
    // starter left open (a shell's, a lock holder's) would change what the
    // program may open under a limit, and what it counts on.
    const unsigned first_not_handed = 3 + static_cast<unsigned>(options.listen_fds.size());
    syscall(SYS_close_range, first_not_handed, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    if (options.umask >= 0) umask(static_cast<mode_t>(options.umask));
    for (int ignored : options.ignored_signals) signal(ignored, SIG_IGN);
    if (options.open_files_limit > 0) {
      rlimit files{static_cast<rlim_t>(options.open_files_limit),
                   static_cast<rlim_t>(options.open_files_limit)};
      if (setrlimit(RLIMIT_NOFILE, &files) != 0) ChildFail("setrlimit failed");
    }
    if (options.ignore_file_size_signal) signal(SIGXFSZ, SIG_IGN);
    // Signal masks, ignored signals, pending signals and interval timers all
    // outlive the exec.
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    switch (options.alarm) {
      case RunOptions::Alarm::kDefault:
        break;
      case RunOptions::Alarm::kBlocked:
        sigprocmask(SIG_BLOCK, &alarm_only, nullptr);
        break;
      case RunOptions::Alarm::kPending:
        sigprocmask(SIG_BLOCK, &alarm_only, nullptr);
        raise(SIGALRM);
        break;
      case RunOptions::Alarm::kTimerIgnored: {
        signal(SIGALRM, SIG_IGN);
        itimerval every = {{0, 10000}, {0, 10000}};
        if (setitimer(ITIMER_REAL, &every, nullptr) != 0) ChildFail("setitimer failed");
        break;
      }
      case RunOptions::Alarm::kIgnored:
        signal(SIGALRM, SIG_IGN);
        break;
    }
    if (!options.groups.empty() && !drop &&
        setgroups(options.groups.size(), options.groups.data()) != 0) {
      ChildFail("setgroups failed");
    }
    if (options.timer_slack_ns != 0 && !options.slack_from_parent &&
        prctl(PR_SET_TIMERSLACK, options.timer_slack_ns, 0UL, 0UL, 0UL) != 0) {
      ChildFail("prctl failed");
    }
    if (options.file_size_limit >= 0) {
      rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                   static_cast<rlim_t>(options.file_size_limit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) ChildFail("setrlimit failed");
    }
    if (options.without_file_capabilities &&
        (prctl(PR_CAPBSET_DROP, 1UL /* CAP_DAC_OVERRIDE */, 0UL, 0UL, 0UL) != 0 ||
         prctl(PR_CAPBSET_DROP, 2UL /* CAP_DAC_READ_SEARCH */, 0UL, 0UL, 0UL) != 0)) {
      ChildFail("could not drop capabilities");
    }
    if (drop && options.keep_real_root &&
        (setgroups(taken.groups.size(), taken.groups.data()) != 0 ||
         setresgid(static_cast<gid_t>(-1), taken.gid, static_cast<gid_t>(-1)) != 0 ||
         setresuid(static_cast<uid_t>(-1), taken.uid, static_cast<uid_t>(-1)) != 0)) {
      ChildFail("could not take on the account");
    }
    if (drop && !options.keep_real_root &&
        (setgroups(taken.groups.size(), taken.groups.data()) != 0 || setgid(taken.gid) != 0 ||
         setuid(taken.uid) != 0)) {
      ChildFail("could not drop privileges");
    }
    execve(args[0], args.data(), env.data());
    ChildFail("exec failed");
  }
  close(out[1]);
  close(err[1]);
  close(go[0]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  go_fd_ = go[1];
  time_limit_ms_ = options.time_limit_ms;
}

Child::~Child() {
  if (!finished_) {
    // Killing first keeps the wait in Finish short, and a child still waiting for its release
    // never gets to run the program.
    Kill(SIGKILL);
    Finish();
  }
}

void Child::Release() {
  if (go_fd_ >= 0) {
    // The clock starts just before the child is let go, so time spent waiting for the release is
    // not counted. Later calls do nothing, and the first start time stands.
    released_ = std::chrono::steady_clock::now();
    close(go_fd_);
    go_fd_ = -1;
  }
}

// A negative pid addresses the whole process group rather than one process.
void Child::Kill(int signal) { kill(-pid_, signal); }

// To be called once for a child, since it closes the pipes and reaps the process.
RunResult Child::Finish() {
  Release();
  RunResult result;
  // Both pipes at once, so that a child filling one is never stuck on it.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  std::string* into[2] = {&result.out, &result.err};
  int open_pipes = 2;
  const auto deadline = released_ + std::chrono::milliseconds(time_limit_ms_);
  while (open_pipes > 0) {
    int wait_ms = -1;
    if (time_limit_ms_ > 0 && !result.timed_out) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Held at zero once the deadline has passed, because a negative wait would make poll block
      // without limit.
      wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int ready = poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      // Past the limit: end it, and read on until its pipes close.
      result.timed_out = true;
      Kill(SIGKILL);
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can be read on alone.
        fds[i].fd = -1;
        --open_pipes;
        continue;
      }
      into[i]->append(buf, static_cast<size_t>(n));
    }
  }
  int wstatus = 0;
  while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  finished_ = true;
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - released_).count();
  // Just one of the two applies: a child ended by a signal has no exit status, and that field
  // keeps its initial value.
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  Child child(argv, options);
  return child.Finish();
}

}  // namespace testing_support
