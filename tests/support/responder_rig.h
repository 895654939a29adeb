// What the responder's tests share: hit-counter-fcgi run as the package runs
// it (as its own account, in www-data's group besides, on the web server's
// socket), the package's layout of the counter's directory, and a client
// that speaks to it over FastCGI. Built into responder_tests alone: it needs
// the responder's paths, which only that target is given.
#ifndef HIT_COUNTER_TESTS_SUPPORT_RESPONDER_RIG_H_
#define HIT_COUNTER_TESTS_SUPPORT_RESPONDER_RIG_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fcgi_stream.h"
#include "process.h"

namespace responder_rig {

inline const std::filesystem::path kDirectory = RESPONDER_COUNTER_DIRECTORY;
inline const std::filesystem::path kCounter = kDirectory / "Counter.Txt";
inline const std::filesystem::path kLock = kDirectory / "Counter.Txt.lock";
// The web server's socket, which the responder takes as its standard input.
inline const std::string kSocket = std::string(RESPONDER_COUNTER_DIRECTORY) + ".socket";

// The headers of every fragment answer (a GET's or a HEAD's).
inline const std::string kFragmentHeaders =
    "Content-Type: text/html\r\n"
    "Cache-Control: no-store, no-cache, must-revalidate, max-age=0\r\n"
    "Pragma: no-cache\r\n"
    "Expires: 0\r\n"
    "\r\n";

// The programs, copied once where the accounts of the runs can run them
// (the build tree may lie where they cannot).
const std::string& ResponderProgram();
const std::string& FaultsLibrary();

// The accounts of a run as root, as the package and the web servers have
// them: www-data, the web server's (nginx's, and that of the per-hit runs
// and the site's scripts, as fcgiwrap and Apache's CGI run them), in its
// own group alone; hit-counter-fcgi, the responder's, in its own group
// and www-data's besides, as its unit gives it (SupplementaryGroups=); and
// two accounts of the test's own in the group hit-counter-fcgi besides
// their own, as a second web server's (Caddy's) is put there. Each is the
// machine's where it has it, else added to the private copies of the
// account files. For a run that is not root's, the first two are the
// tests' own account.
struct Accounts {
  testing_support::Account web_server{getuid(), getgid()};
  testing_support::Account responder{getuid(), getgid()};
  gid_t responder_group = getgid();                       // hit-counter-fcgi, the group socket's
  std::optional<testing_support::Account> second_server;  // hit-counter-test-caddy
  std::optional<testing_support::Account> third;          // hit-counter-test-other
  std::string why_not_the_packages;                       // why the first two are missing, or ""
  std::string why_not_ours;                               // why the other two are missing, or ""
};

// The accounts, looked up (and made where missing) once.
const Accounts& TheAccounts();

// Why the cases of a second web server's account (a member of the group
// hit-counter-fcgi) cannot run here, or "".
const std::string& WhyNoSecondServer();

// The fixture of every case that runs the responder: as root, its programs
// run as the package's accounts, and it skips, saying why, where it cannot
// have them.
class PackageAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

// `options` for the responder as its unit starts it: as its own account,
// never root.
testing_support::RunOptions AsResponder(testing_support::RunOptions options = {});

// Gives a file to www-data, 0660, as the package's set-up does: its per-hit
// runs, and the responder through its group www-data, write it.
void GiveToWebServer(const std::filesystem::path& path);

// The counter directory as the package makes it, anew, with `count` in the
// counter file: root's, in www-data's group, which may enter and read it but
// not write in it (0750); the counter file and the lock file www-data's
// (0660), counted in place. (Run by another account, its own directory.)
void SetUpCounter(const std::string& count);

// A socket listening at `path` (whatever was there removed first); a
// failure fails the current test.
int Listen(const std::string& path);

// Gives the socket at `path` to www-data, in `group`, with `mode`, as the
// package's socket units make theirs (as root; otherwise nothing).
void GiveSocket(const std::string& path, gid_t group, mode_t mode);

// The responder on its socket, for one test: the web server's, as the
// package makes it (www-data:www-data 0600), which only www-data connects
// to, as nginx does (and root, as the tests' own clients do). Started as
// AsResponder(options) makes it; killed, and the socket removed, at the end.
class OneSocketResponder {
 public:
  explicit OneSocketResponder(testing_support::RunOptions options = {});
  ~OneSocketResponder();
  OneSocketResponder(const OneSocketResponder&) = delete;
  OneSocketResponder& operator=(const OneSocketResponder&) = delete;

  pid_t pid() const { return child_->pid(); }
  // Signals it and waits for it to end.
  testing_support::RunResult Stop(int signal = SIGTERM);

 private:
  int listener_ = -1;
  std::unique_ptr<testing_support::Child> child_;
};

// A connection to the socket at `path` (with `flags` for socket(), such as
// SOCK_NONBLOCK), or -1.
int Connect(const std::string& path = kSocket, int flags = 0);

// Sends all of `bytes`; false where the connection took fewer.
bool SendAll(int fd, const std::string& bytes);

// Reads from `fd` until request `id` has ended, the responder closes the
// connection, or `seconds` pass; returns all it read.
std::string ReadAnswer(int fd, int id = 1, int seconds = 20);

// The answer to `request` (for request 1), sent on a connection of its own
// as nginx makes one, read for at most `seconds`; empty where it could not
// connect.
fcgi_stream::Answer Ask(const std::string& request = fcgi_stream::Get(1, "GET"), int seconds = 20);

// The number a fragment answer showed, or -1 for anything but the fragment
// headers and a row of digits.
long long ShownBy(const fcgi_stream::Answer& answer);

// Hits at once on the counter file, from `askers` threads of `each`
// requests and from `runs` per-hit runs as the web server's account:
// `ask(i, k)` asks thread i's k-th request and gives the number its answer
// showed, or -1 where the answer is not right. Expects every answer right,
// every run to succeed, and each number from `first` (the count before)
// shown once, the file left at the next.
void ExpectEachHitCountedOnce(long long first, int askers, int each, int runs,
                              const std::function<long long(int, int)>& ask);

}  // namespace responder_rig

#endif  // HIT_COUNTER_TESTS_SUPPORT_RESPONDER_RIG_H_
