// Runs a program under test as a child process, the way a web server starts
// one, and collects what it did.
#ifndef HIT_COUNTER_TESTS_SUPPORT_PROCESS_H_
#define HIT_COUNTER_TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// An account that a run takes on: its user, its own group, and the
// supplementary groups it is given (a service manager's SupplementaryGroups=,
// or a login's from the group file): none unless named.
struct Account {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups = {};
};

struct RunOptions {
  // Run as the unprivileged "nobody" account when the tests run as root, so
  // that file permissions apply to the program as they would to a web server.
  bool unprivileged = false;
  // With `unprivileged`, the account taken on in place of "nobody" (which
  // has its own group and no other), with its groups.
  std::optional<Account> account;
  // The child's umask, or -1 to keep the test's own.
  int umask = -1;
  // A file size limit in bytes, or -1 for none. Signals stay as a web server
  // leaves them: SIGXFSZ ends a program that does not see to it itself.
  long long file_size_limit = -1;
  // Start with SIGXFSZ ignored: only for a program that stands in for a
  // system without the signal (Wine).
  bool ignore_file_size_signal = false;
  // How the child inherits SIGALRM, as a web server or process manager may
  // hand it on: blocked, ignored, blocked with one pending, or ignored with
  // an interval timer firing every 10 ms.
  enum class Alarm { kDefault, kBlocked, kIgnored, kPending, kTimerIgnored };
  Alarm alarm = Alarm::kDefault;
  // A timer slack in nanoseconds for the child (prctl), as a service
  // manager may set it (systemd's TimerSlackNSec); 0 leaves the default.
  unsigned long timer_slack_ns = 0;
  // Set the slack in the parent before the fork instead, as a parent that
  // runs with it and then starts the program hands it on: then it is the
  // child's default too, which resetting the slack (prctl with 0) goes back to.
  bool slack_from_parent = false;
  // Supplementary groups for a child that keeps the tests' account (root's
  // may have some: an administrator in adm or disk); empty keeps the tests' own.
  std::vector<gid_t> groups;
  // Send standard output and standard error to /dev/null, for programs that
  // leave daemons behind holding them open (wineserver).
  bool discard_output = false;
  // Extra "NAME=value" entries added to the environment.
  std::vector<std::string> environment;
  // Signals the child starts with ignored, as a parent may hand them on.
  std::vector<int> ignored_signals;
  // An open-file limit (soft and hard) for the child, or 0 for the test's own.
  long open_files_limit = 0;
  // With `unprivileged`, take on the account as the effective user only,
  // the real and saved users staying root's.
  bool keep_real_root = false;
  // A descriptor to hand the child as its standard input (a listening
  // socket, as a FastCGI responder gets one), or -1 for the test's own.
  int stdin_fd = -1;
  // Start without the capabilities that pass over a file's mode
  // (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) in its bounding set, as a
  // hardened service's may be: root's child then reads only what its mode
  // lets root read.
  bool without_file_capabilities = false;
  // Descriptors to hand the child from descriptor 3 on, as systemd hands a
  // service its sockets: with LISTEN_FDS and LISTEN_PID (the child's own)
  // in its environment.
  std::vector<int> listen_fds;
  // Killed (SIGKILL) when it runs longer than this after its release; 0: no limit.
  int time_limit_ms = 0;
};

struct RunResult {
  std::string out;         // all of standard output
  std::string err;         // all of standard error
  int status = -1;         // exit status, or -1 if it did not exit normally
  int signal = 0;          // the signal that ended it, if one did
  bool timed_out = false;  // killed for running past the time limit
  double seconds = 0;      // from its release to its end
};

// A started child whose standard output and error are read through pipes.
class Child {
 public:
  // Starts `argv` but holds it just before exec until Release() is called,
  // so that many can be let go at once.
  Child(const std::vector<std::string>& argv, const RunOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Release();
  pid_t pid() const { return pid_; }
  // Signals the child and everything it started.
  void Kill(int signal);
  // Reads all output and waits for the child to end.
  RunResult Finish();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int go_fd_ = -1;
  int time_limit_ms_ = 0;
  std::chrono::steady_clock::time_point released_;
  bool finished_ = false;
};

// Runs `argv` to completion.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

// True when the tests run as root (and so drop to "nobody" where asked).
bool RunningAsRoot();

// The unprivileged account that runs take on by default: "nobody", looked
// up once.
Account Nobody();

// The path of an executable found on PATH, or "" when there is none.
std::string SearchPath(const std::string& name);

}  // namespace testing_support

#endif  // HIT_COUNTER_TESTS_SUPPORT_PROCESS_H_
