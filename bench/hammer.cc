// Many hits at once, as a busy site makes them. Each run's standard output
// is read through a pipe, for every program alike (the floor included, so
// that the pipe costs the same on every row); a run that fails is counted
// and named on standard error.
//
//   hammer [--as USER] [--shown FROM] COMMAND HITTERS SECONDS
//       HITTERS concurrent hitters, each starting its next run as soon as
//       its last one has ended, for SECONDS (then the runs under way are
//       waited for); prints "HITTERS RUNS FAILED SECONDS HITS_PER_SECOND".
//       With --shown, every run must have shown exactly one number (the
//       digits of its picture elements), and the numbers shown must be FROM,
//       FROM + 1, ... each exactly once; the hammer fails otherwise.
//   hammer [--as USER] [--shown FROM] COMMAND burst N
//       N runs started at once; prints "burst N FAILED SLOWEST_MS", the time
//       from the first start to the last run's end, which is the longest any
//       run waited for the lock plus its own run. --shown as above.
//
// A COMMAND is a program and its arguments separated by spaces. --as USER
// makes the hammer itself that account (its groups, its group, its user)
// before it starts anything, so that every run is started exactly as one run
// by a web server of that account is, with no wrapper process per run.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "become_user.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> words;
std::vector<char*> args;

// Starts one run with its standard output on a new pipe, whose reading end
// goes to `*out`.
bool Spawn(pid_t* pid, int* out) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  bool ok = posix_spawn(pid, args[0], &actions, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (!ok) {
    close(pipe_fds[0]);
    return false;
  }
  *out = pipe_fds[0];
  return true;
}

// Reads what the run wrote until it closes its end.
size_t Drain(int fd, char* buffer, size_t capacity) {
  size_t size = 0;
  for (;;) {
    ssize_t n = read(fd, buffer + size, capacity - size);
    if (n <= 0) break;
    size += static_cast<size_t>(n);
    if (size == capacity) {
      char rest[4096];
      while (read(fd, rest, sizeof rest) > 0) {
      }
      break;
    }
  }
  close(fd);
  return size;
}

bool Succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The number that the output shows: the characters between each
// "Count-GIFs/" and the ".Gif" after it. False when the output shows none,
// or anything else than one number.
bool ShownNumber(const char* output, size_t size, long long* number) {
  static constexpr char kDirectory[] = "Count-GIFs/";
  std::string digits;
  std::string text(output, size);
  if (text.find("Failed") != std::string::npos) return false;
  for (size_t at = text.find(kDirectory); at != std::string::npos; at = text.find(kDirectory, at)) {
    at += sizeof kDirectory - 1;
    size_t end = text.find(".Gif", at);
    if (end != at + 1) return false;
    digits += text[at];
  }
  if (digits.empty() || digits.size() > 11) return false;
  char* end = nullptr;
  *number = strtoll(digits.c_str(), &end, 10);
  return *end == '\0';
}

// Whether the numbers shown are FROM, FROM + 1, ... each exactly once, one
// for each of `runs` runs; says what is wrong on standard error otherwise.
bool ShownOnce(std::vector<long long>& shown, long runs, long unreadable, long long from) {
  std::sort(shown.begin(), shown.end());
  long repeated = 0;
  long missing = 0;
  for (size_t i = 1; i < shown.size(); ++i) {
    if (shown[i] == shown[i - 1]) ++repeated;
    if (shown[i] > shown[i - 1] + 1) missing += static_cast<long>(shown[i] - shown[i - 1] - 1);
  }
  const bool exact = static_cast<long>(shown.size()) == runs && unreadable == 0 && repeated == 0 &&
                     missing == 0 && !shown.empty() && shown.front() == from;
  if (!exact) {
    fprintf(stderr,
            "hammer: %s: %ld runs showed %zu numbers (%ld without one), %ld shown again, %ld "
            "skipped, from %lld (expected %lld)\n",
            args[0], runs, shown.size(), unreadable, repeated, missing,
            shown.empty() ? -1 : shown.front(), from);
  }
  return exact;
}

int Throughput(int hitters, double seconds, bool check, long long from) {
  std::atomic<long> runs{0};
  std::atomic<long> failed{0};
  std::mutex shown_mutex;
  std::vector<long long> shown;
  std::atomic<long> unreadable{0};
  const Clock::time_point begin = Clock::now();
  const Clock::time_point deadline =
      begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto hitter = [&] {
    std::vector<long long> mine;
    mine.reserve(65536);
    char output[8192];
    while (Clock::now() < deadline) {
      pid_t pid;
      int out = -1;
      int status = 0;
      runs.fetch_add(1);
      if (!Spawn(&pid, &out)) {
        if (failed.fetch_add(1) == 0) fprintf(stderr, "hammer: %s could not be started\n", args[0]);
        continue;
      }
      size_t size = Drain(out, output, sizeof output);
      if (waitpid(pid, &status, 0) != pid || !Succeeded(status)) {
        if (failed.fetch_add(1) == 0) fprintf(stderr, "hammer: a run of %s failed\n", args[0]);
      }
      if (!check) continue;
      long long number = 0;
      if (ShownNumber(output, size, &number)) {
        mine.push_back(number);
      } else if (unreadable.fetch_add(1) == 0) {
        fprintf(stderr, "hammer: a run of %s showed no count: %.*s\n", args[0],
                static_cast<int>(std::min<size_t>(size, 300)), output);
      }
    }
    std::lock_guard<std::mutex> hold(shown_mutex);
    shown.insert(shown.end(), mine.begin(), mine.end());
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < hitters; ++i) threads.emplace_back(hitter);
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  const long total = runs.load();
  printf("%d %ld %ld %.3f %.0f\n", hitters, total, failed.load(), elapsed,
         static_cast<double>(total) / elapsed);
  bool ok = failed.load() == 0;
  if (check && !ShownOnce(shown, total, unreadable.load(), from)) ok = false;
  return ok ? 0 : 1;
}

int Burst(int count, bool check, long long from) {
  std::vector<pid_t> pids(static_cast<size_t>(count));
  std::vector<int> outs(static_cast<size_t>(count), -1);
  const Clock::time_point begin = Clock::now();
  int failed = 0;
  for (size_t i = 0; i < pids.size(); ++i) failed += Spawn(&pids[i], &outs[i]) ? 0 : 1;
  std::vector<long long> shown;
  long unreadable = 0;
  char output[8192];
  for (int out : outs) {
    if (out < 0) continue;
    size_t size = Drain(out, output, sizeof output);
    long long number = 0;
    if (ShownNumber(output, size, &number)) {
      shown.push_back(number);
    } else {
      ++unreadable;
    }
  }
  int status = 0;
  while (wait(&status) > 0) {
    if (!Succeeded(status)) ++failed;
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  printf("burst %d %d %.2f\n", count, failed, ms);
  if (check && !ShownOnce(shown, count, unreadable, from)) return 1;
  return failed == 0 ? 0 : 1;
}

int Usage() {
  fprintf(stderr,
          "usage: hammer [--as USER] [--shown FROM] COMMAND HITTERS SECONDS\n"
          "       hammer [--as USER] [--shown FROM] COMMAND burst N\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* user = nullptr;
  bool check = false;
  long long from = 0;
  int at = 1;
  for (; at + 1 < argc && strncmp(argv[at], "--", 2) == 0; at += 2) {
    if (strcmp(argv[at], "--as") == 0) {
      user = argv[at + 1];
    } else if (strcmp(argv[at], "--shown") == 0) {
      check = true;
      from = atoll(argv[at + 1]);
    } else {
      return Usage();
    }
  }
  if (argc - at != 3) return Usage();
  std::istringstream command(argv[at]);
  for (std::string w; command >> w;) words.push_back(w);
  if (words.empty()) return Usage();
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  if (user != nullptr && !BecomeUser("hammer", user)) return 1;
  if (strcmp(argv[at + 1], "burst") == 0) return Burst(atoi(argv[at + 2]), check, from);
  return Throughput(atoi(argv[at + 1]), atof(argv[at + 2]), check, from);
}
