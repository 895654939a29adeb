// Times whole processes the way hits arrive: each round starts every command
// once, in turn, so that the machine's drift (its disk, its caches, other
// work) falls on all of them alike. For each command it prints one line:
//
//   NAME RUNS MEDIAN_US MEAN_US MEAN_USER_US MEAN_SYSTEM_US PEAK_RSS_KIB FAILED
//
//   interleave [--as USER] RUNS WARMUP NAME=COMMAND [NAME=COMMAND ...]
//
// --as USER makes the program that account (its groups, its group, its
// user) before it starts anything, so that every run starts as a web
// server's run of that account does, with no wrapper process of its own.
//
// A COMMAND is a program and its arguments separated by spaces. Runs are
// started with posix_spawn. Standard output goes to /dev/null; a run that
// fails is counted and named on standard error.
//
// The peak RSS is not what wait4 or GNU time report: the kernel counts into
// it the memory of the process before its exec, which is a copy (or, with
// vfork, the very memory) of whatever started it. Instead each command runs
// 50 more times under ptrace, stopped as it exits, and its peak RSS since
// the exec (VmHWM) is read from /proc.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "become_user.h"

extern char** environ;

namespace {

struct Command {
  std::string name;
  std::vector<std::string> argv;
  std::vector<double> wall_us;
  double user_us = 0;
  double system_us = 0;
  long peak_kib = 0;
  int failed = 0;
};

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double Micros(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
}

void RunOnce(Command& c, const posix_spawn_file_actions_t& actions, bool measured) {
  std::vector<char*> args;
  for (std::string& a : c.argv) args.push_back(a.data());
  args.push_back(nullptr);
  double start = Now();
  pid_t pid;
  int status = 0;
  rusage usage = {};
  bool ok = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0 &&
            wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  double wall = Now() - start;
  if (!ok) {
    if (c.failed++ == 0) fprintf(stderr, "interleave: a run of %s failed\n", c.name.c_str());
  }
  if (!measured) return;
  c.wall_us.push_back(wall);
  c.user_us += Micros(usage.ru_utime);
  c.system_us += Micros(usage.ru_stime);
}

// The peak resident memory of one run of `c` since its exec, in KiB, or -1.
long TracedPeakKib(Command& c) {
  std::vector<char*> args;
  for (std::string& a : c.argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execve(args[0], args.data(), environ);
    _exit(127);
  }
  long peak = -1;
  int status = 0;
  // First stop: the exec. Then on to the stop just before it exits.
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT));
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  while (waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (WIFSTOPPED(status) && (status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      char path[64];
      snprintf(path, sizeof path, "/proc/%d/status", pid);
      if (FILE* f = fopen(path, "r")) {
        char line[256];
        while (fgets(line, sizeof line, f) != nullptr) {
          if (sscanf(line, "VmHWM: %ld kB", &peak) == 1) break;
        }
        fclose(f);
      }
    }
    int deliver = WIFSTOPPED(status) && WSTOPSIG(status) != SIGTRAP ? WSTOPSIG(status) : 0;
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 2 && strcmp(argv[1], "--as") == 0) {
    if (!BecomeUser("interleave", argv[2])) return 1;
    first = 3;
  }
  if (argc - first < 3) {
    fprintf(stderr, "usage: interleave [--as USER] RUNS WARMUP NAME=COMMAND [NAME=COMMAND ...]\n");
    return 2;
  }
  const int runs = atoi(argv[first]);
  const int warmup = atoi(argv[first + 1]);
  std::vector<Command> commands;
  for (int i = first + 2; i < argc; ++i) {
    std::string spec = argv[i];
    size_t equals = spec.find('=');
    if (equals == std::string::npos) {
      fprintf(stderr, "interleave: %s is not NAME=COMMAND\n", argv[i]);
      return 2;
    }
    Command c;
    c.name = spec.substr(0, equals);
    std::istringstream words(spec.substr(equals + 1));
    for (std::string w; words >> w;) c.argv.push_back(w);
    commands.push_back(c);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  for (int round = 0; round < warmup + runs; ++round) {
    for (Command& c : commands) RunOnce(c, actions, round >= warmup);
  }
  posix_spawn_file_actions_destroy(&actions);
  for (int i = 0; i < 50; ++i) {
    for (Command& c : commands) c.peak_kib = std::max(c.peak_kib, TracedPeakKib(c));
  }
  int failed = 0;
  for (Command& c : commands) {
    std::vector<double> sorted = c.wall_us;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (double w : sorted) sum += w;
    size_t n = sorted.size();
    if (n == 0) continue;
    double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    const double count = static_cast<double>(n);
    printf("%s %zu %.0f %.0f %.0f %.0f %ld %d\n", c.name.c_str(), n, median, sum / count,
           c.user_us / count, c.system_us / count, c.peak_kib, c.failed);
    failed += c.failed;
  }
  return failed == 0 ? 0 : 1;
}
