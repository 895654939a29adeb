// Many hits at once, as a busy site makes them. Output of the runs goes to
// /dev/null; a run that fails is counted and named on standard error.
//
//   hammer PROGRAM TOTAL HITTERS   TOTAL runs from HITTERS concurrent hitters,
//                                  each starting its next run as soon as its
//                                  last one ends; prints
//                                  "HITTERS FAILED SECONDS HITS_PER_SECOND"
//   hammer PROGRAM burst N         N runs started at once; prints
//                                  "burst N FAILED SLOWEST_MS", the time from
//                                  the first start to the last run's end,
//                                  which is the longest any run waited for
//                                  the lock plus its own run
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace {

posix_spawn_file_actions_t actions;

bool Spawn(char* program, pid_t* pid) {
  char* args[] = {program, nullptr};
  return posix_spawn(pid, program, &actions, nullptr, args, environ) == 0;
}

bool Succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

int Burst(char* program, int runs) {
  std::vector<pid_t> pids(static_cast<size_t>(runs));
  auto begin = std::chrono::steady_clock::now();
  int failed = 0;
  for (pid_t& pid : pids) failed += Spawn(program, &pid) ? 0 : 1;
  int status = 0;
  while (wait(&status) > 0) {
    if (!Succeeded(status)) ++failed;
  }
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  printf("burst %d %d %.2f\n", runs, failed, ms);
  return failed == 0 ? 0 : 1;
}

int Throughput(char* program, int total, int hitters) {
  std::atomic<int> started{0};
  std::atomic<int> failed{0};
  auto hitter = [&] {
    while (started.fetch_add(1) < total) {
      pid_t pid;
      int status = 0;
      if (!Spawn(program, &pid) || waitpid(pid, &status, 0) != pid || !Succeeded(status)) {
        if (failed.fetch_add(1) == 0) fprintf(stderr, "hammer: a run of %s failed\n", program);
      }
    }
  };
  auto begin = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < hitters; ++i) threads.emplace_back(hitter);
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  printf("%d %d %.3f %.0f\n", hitters, failed.load(), seconds, total / seconds);
  return failed.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: hammer PROGRAM TOTAL HITTERS | hammer PROGRAM burst N\n");
    return 2;
  }
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  int rc = strcmp(argv[2], "burst") == 0 ? Burst(argv[1], atoi(argv[3]))
                                         : Throughput(argv[1], atoi(argv[2]), atoi(argv[3]));
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}
