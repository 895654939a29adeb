#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace testing_support {
namespace {

[[noreturn]] void ChildFail(const char* what) {
  // Only async-signal-safe calls between fork and exec.
  write(STDERR_FILENO, what, strlen(what));
  write(STDERR_FILENO, "\n", 1);
  _exit(127);
}

}  // namespace

bool RunningAsRoot() { return geteuid() == 0; }

Child::Child(const std::vector<std::string>& argv, const RunOptions& options) {
  int out[2];
  int go[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) abort();

  // Everything the child needs is made before fork.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const std::string& e : options.environment) env_strings.push_back(e);
  std::vector<char*> env;
  for (std::string& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);
  uid_t uid = 0;
  gid_t gid = 0;
  bool drop = options.unprivileged && RunningAsRoot();
  if (drop) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) abort();
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  }

  pid_ = fork();
  if (pid_ < 0) abort();
  if (pid_ == 0) {
    close(out[0]);
    close(go[1]);
    int out_fd = options.discard_output ? open("/dev/null", O_WRONLY) : out[1];
    if (out_fd < 0 || dup2(out_fd, STDOUT_FILENO) < 0) ChildFail("could not set up stdout");
    char byte;
    // Wait for the go: the write end closes when the parent releases us.
    while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
    }
    if (options.umask >= 0) umask(static_cast<mode_t>(options.umask));
    if (options.file_size_limit >= 0) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                   static_cast<rlim_t>(options.file_size_limit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) ChildFail("setrlimit failed");
    }
    if (drop && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
      ChildFail("could not drop privileges");
    }
    execve(args[0], args.data(), env.data());
    ChildFail("exec failed");
  }
  close(out[1]);
  close(go[0]);
  out_fd_ = out[0];
  go_fd_ = go[1];
}

Child::~Child() {
  if (!finished_) {
    Kill(SIGKILL);
    Finish();
  }
}

void Child::Release() {
  if (go_fd_ >= 0) {
    close(go_fd_);
    go_fd_ = -1;
  }
}

void Child::Kill(int signal) { kill(pid_, signal); }

RunResult Child::Finish() {
  Release();
  RunResult result;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buf, static_cast<size_t>(n));
  }
  close(out_fd_);
  int wstatus = 0;
  while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  finished_ = true;
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  Child child(argv, options);
  return child.Finish();
}

}  // namespace testing_support
