// Throughput: runs a program TOTAL times from HITTERS concurrent hitters (each
// starts the next run as soon as its last one ends), and prints hits per
// second. Output of the runs goes to /dev/null.
//
//   hammer PROGRAM TOTAL HITTERS
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: hammer PROGRAM TOTAL HITTERS\n");
    return 2;
  }
  char* program = argv[1];
  const int total = atoi(argv[2]);
  const int hitters = atoi(argv[3]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

  std::atomic<int> started{0};
  std::atomic<int> failed{0};
  auto hitter = [&] {
    while (started.fetch_add(1) < total) {
      char* args[] = {program, nullptr};
      pid_t pid;
      int status = 0;
      if (posix_spawn(&pid, program, &actions, nullptr, args, environ) != 0 ||
          waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        failed.fetch_add(1);
      }
    }
  };
  auto begin = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < hitters; ++i) threads.emplace_back(hitter);
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  printf("%d %d %.3f %.0f\n", hitters, failed.load(), seconds, total / seconds);
  posix_spawn_file_actions_destroy(&actions);
  return failed.load() == 0 ? 0 : 1;
}
