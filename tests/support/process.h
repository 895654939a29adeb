// Runs a program under test as a child process and collects what it did.
#ifndef HIT_COUNTER_TESTS_PROCESS_H_
#define HIT_COUNTER_TESTS_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

struct RunOptions {
  // Run as the unprivileged "nobody" account when the tests run as root, so
  // that file permissions apply to the program as they would to a web server.
  bool unprivileged = false;
  // The child's umask, or -1 to keep the test's own.
  int umask = -1;
  // A file size limit in bytes (with SIGXFSZ ignored, so writes just fail),
  // or -1 for none.
  long long file_size_limit = -1;
  // Send standard output to /dev/null, for programs that leave daemons
  // behind holding it open (wineserver).
  bool discard_output = false;
  // Extra "NAME=value" entries added to the environment.
  std::vector<std::string> environment;
};

struct RunResult {
  std::string out;  // all of standard output
  int status = -1;  // exit status, or -1 if it did not exit normally
  int signal = 0;   // the signal that ended it, if one did
};

// A started child whose standard output is read through a pipe.
class Child {
 public:
  // Starts `argv` but holds it just before exec until Release() is called on
  // the group (or on this child), so that many can be let go at once.
  Child(const std::vector<std::string>& argv, const RunOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Release();
  void Kill(int signal);
  // Reads all output and waits for the child to end.
  RunResult Finish();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int go_fd_ = -1;
  bool finished_ = false;
};

// Runs `argv` to completion.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

// True when the tests run as root (and so drop to "nobody" where asked).
bool RunningAsRoot();

}  // namespace testing_support

#endif  // HIT_COUNTER_TESTS_PROCESS_H_
