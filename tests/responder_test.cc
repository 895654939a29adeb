// hit-counter-fcgi as a web server meets it: started with a listening socket
// as its standard input, as its socket unit and spawn-fcgi start it, as its
// own account beside the web server's, with the package's layout of the
// counter's directory, spoken to over FastCGI by clients of the test's own.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fcgi_stream.h"
#include "files.h"
#include "markup.h"
#include "process.h"
#include "responder_rig.h"

namespace {

namespace fs = std::filesystem;
using fcgi_stream::AnswerOf;
using fcgi_stream::Begin;
using fcgi_stream::Get;
using fcgi_stream::Pair;
using fcgi_stream::Record;
using responder_rig::Ask;
using responder_rig::AsResponder;
using responder_rig::Connect;
using responder_rig::ExpectEachHitCountedOnce;
using responder_rig::FaultsLibrary;
using responder_rig::GiveSocket;
using responder_rig::GiveToWebServer;
using responder_rig::kCounter;
using responder_rig::kDirectory;
using responder_rig::kFragmentHeaders;
using responder_rig::kLock;
using responder_rig::kSocket;
using responder_rig::Listen;
using responder_rig::OneSocketResponder;
using responder_rig::ReadAnswer;
using responder_rig::ResponderProgram;
using responder_rig::SendAll;
using responder_rig::SetUpCounter;
using responder_rig::ShownBy;
using responder_rig::TheAccounts;
using responder_rig::WhyNoSecondServer;
using testing_support::Account;
using testing_support::Child;
using testing_support::ElementsOf;
using testing_support::kOpenFailed;
using testing_support::kWriteFailed;
using testing_support::ReadFile;
using testing_support::RunningAsRoot;
using testing_support::RunOptions;
using testing_support::RunResult;

// As root, every case runs its programs as the package's accounts, and
// skips where it cannot have them.
class Responder : public responder_rig::PackageAccountsTest {};

// Makes the calling process `account`, with its groups; false where it
// cannot.
bool TakeOn(const Account& account) {
  return setgroups(account.groups.size(), account.groups.data()) == 0 && setgid(account.gid) == 0 &&
         setuid(account.uid) == 0;
}

// Connections made by a process of another account, as a web server makes
// them: a child that has become `account` connects to the socket whenever
// asked, and hands the connection back over a socketpair. The kernel
// keeps, for the responder to see, the account that connected, whoever
// holds it after.
class ConnectorAs {
 public:
  // With `without_waiting`, each connect fails at once where the socket's
  // queue is full, as nginx's do (the connection handed back waits again).
  explicit ConnectorAs(const Account& account, const std::string& path = kSocket,
                       bool without_waiting = false) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) abort();
    pid_ = fork();
    if (pid_ < 0) abort();
    if (pid_ == 0) {
      close(ends[0]);
      if (!TakeOn(account)) _exit(2);
      char asked;
      while (read(ends[1], &asked, 1) == 1) {
        int fd = responder_rig::Connect(path, without_waiting ? SOCK_NONBLOCK : 0);
        if (fd >= 0 && without_waiting) fcntl(fd, F_SETFL, 0);
        char result = fd >= 0 ? 'y' : 'n';
        iovec part = {&result, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message = {};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        if (fd >= 0) {
          message.msg_control = control;
          message.msg_controllen = sizeof control;
          cmsghdr* header = CMSG_FIRSTHDR(&message);
          header->cmsg_level = SOL_SOCKET;
          header->cmsg_type = SCM_RIGHTS;
          header->cmsg_len = CMSG_LEN(sizeof(int));
          memcpy(CMSG_DATA(header), &fd, sizeof fd);
        }
        if (sendmsg(ends[1], &message, MSG_NOSIGNAL) != 1) _exit(3);
        if (fd >= 0) close(fd);
      }
      _exit(0);
    }
    close(ends[1]);
    channel_ = ends[0];
  }
  ~ConnectorAs() {
    if (channel_ >= 0) close(channel_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  ConnectorAs(const ConnectorAs&) = delete;
  ConnectorAs& operator=(const ConnectorAs&) = delete;

  // A connection of the account's, or -1.
  int Connect() const {
    if (channel_ < 0 || write(channel_, "c", 1) != 1) return -1;
    char result = 0;
    iovec part = {&result, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(channel_, &message, MSG_CMSG_CLOEXEC) != 1 || result != 'y') return -1;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
  }

 private:
  pid_t pid_ = -1;
  int channel_ = -1;
};

// The responder's one socket made as the package makes its group socket
// (www-data:hit-counter-fcgi 0660): www-data, as whom nginx connects, and
// the members of the group hit-counter-fcgi (a second web server's
// account, as Caddy's is) may connect; no one else.
void OpenSocketToTheGroup() { GiveSocket(kSocket, TheAccounts().responder_group, 0660); }

// Whether every line of `err` is the responder's line about connections
// refused past an account's share.
bool AllRefusalLines(const std::string& err) {
  size_t at = 0;
  const std::string start = "hit-counter-fcgi: refused ";
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos || err.compare(at, start.size(), start) != 0) return false;
    at = end + 1;
  }
  return true;
}

// Whether the responder has closed `fd` (within `seconds`), reading and
// dropping whatever it sent before.
bool ClosedByResponder(int fd, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
}

std::vector<fcgi_stream::Answer> AskTogether(int count) {
  std::vector<fcgi_stream::Answer> answers(static_cast<size_t>(count));
  std::vector<std::thread> askers;
  for (int i = 0; i < count; ++i) {
    askers.emplace_back([&answers, i] { answers[static_cast<size_t>(i)] = Ask(); });
  }
  for (auto& asker : askers) asker.join();
  return answers;
}

size_t LinesOf(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

const std::string kHeldBack = "hit-counter-fcgi: held back the lines of ";

// Every line is the responder's failure line naming the counter's directory,
// or the line that says how many such lines it held back.
bool AllFailureLines(const std::string& err) {
  if (err.empty()) return false;
  size_t at = 0;
  const std::string start = "hit-counter-fcgi: " + kDirectory.string();
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos || (err.compare(at, start.size(), start) != 0 &&
                                     err.compare(at, kHeldBack.size(), kHeldBack) != 0)) {
      return false;
    }
    at = end + 1;
  }
  return true;
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Holds the counter's lock as another process does (a per-hit run, an
// administrator's flock): the whole lock file, write-locked. The
// descriptor, or -1 where the lock could not be taken.
int HoldCounterLock() {
  const int held = open(kLock.c_str(), O_RDWR | O_CLOEXEC);
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (held >= 0 && fcntl(held, F_SETLK, &whole) == 0) return held;
  if (held >= 0) close(held);
  return -1;
}

TEST_F(Responder, CountsEveryRequestExactlyWithPerHitRunsMixedIn) {
  SetUpCounter("1000");
  OneSocketResponder responder;
  // Per-hit runs of the same file at the same time, as an SSI exec or a
  // CGI script makes them, as the web server's account.
  ExpectEachHitCountedOnce(1000, 24, 40, 24, [](int, int) {
    fcgi_stream::Answer answer = Ask();
    long long number = ShownBy(answer);
    const bool right = number >= 0 && answer.app_status == 0 &&
                       answer.stdout_text == kFragmentHeaders + ElementsOf(std::to_string(number));
    return right ? number : -1;
  });
  RunResult stopped = responder.Stop();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(stopped.err, "");
}

TEST_F(Responder, SpeaksFastCgiAsAWebServerExpects) {
  SetUpCounter("7");
  OneSocketResponder responder;
  // One connection kept open for several requests, HEAD among them: it gets
  // the headers alone and counts nothing.
  int fd = Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, Get(1, "GET", true)));
  fcgi_stream::Answer first = AnswerOf(ReadAnswer(fd, 1));
  EXPECT_EQ(first.stdout_text, kFragmentHeaders + ElementsOf("7"));
  EXPECT_EQ(first.protocol_status, 0);
  ASSERT_TRUE(SendAll(fd, Get(2, "HEAD", true)));
  fcgi_stream::Answer head = AnswerOf(ReadAnswer(fd, 2), 2);
  EXPECT_EQ(head.stdout_text, kFragmentHeaders);
  EXPECT_TRUE(head.ended);
  ASSERT_TRUE(SendAll(fd, Get(3, "GET", true)));
  EXPECT_EQ(AnswerOf(ReadAnswer(fd, 3), 3).stdout_text, kFragmentHeaders + ElementsOf("8"));
  // What a server may ask of it: its values, an unknown management record,
  // a role it does not play, two requests at once on one connection.
  ASSERT_TRUE(SendAll(fd, Record(9, 0, Pair("FCGI_MPXS_CONNS", "") + Pair("FCGI_MAX_REQS", ""))));
  std::string values;
  while (fcgi_stream::Parse(values).empty()) {
    char buffer[256];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    values.append(buffer, static_cast<size_t>(n));
  }
  ASSERT_EQ(fcgi_stream::Parse(values)[0].type, 10);
  EXPECT_NE(fcgi_stream::Parse(values)[0].body.find(Pair("FCGI_MPXS_CONNS", "0")),
            std::string::npos);
  ASSERT_TRUE(SendAll(fd, Record(99, 0, "") + Begin(4, 2, true)));
  std::string refused = ReadAnswer(fd, 4, 5);
  std::vector<fcgi_stream::Parsed> records = fcgi_stream::Parse(refused);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].type, 11);
  EXPECT_EQ(AnswerOf(refused, 4).protocol_status, 3);
  ASSERT_TRUE(
      SendAll(fd, Begin(5, 1, true) + Begin(6, 1, true) + Record(4, 5, "") + Record(5, 5, "")));
  std::string both = ReadAnswer(fd, 5);
  EXPECT_EQ(AnswerOf(both, 6).protocol_status, 1);
  EXPECT_EQ(AnswerOf(both, 5).stdout_text, kFragmentHeaders + ElementsOf("9"));
  close(fd);
  EXPECT_EQ(ReadFile(kCounter), "10");
}

// What goes wrong around a running responder, and what its requests get:
// each case sets up the fault, asks several requests at once (which share
// batches), and checks the answers, the count, and that the cause was
// logged once per batch, not once per request. The responder then serves
// again once the fault is gone.
TEST_F(Responder, FaultsAnswerTheirBatchAndTheResponderGoesOn) {
  struct Case {
    const char* what;
    std::string count;
    std::function<void(RunOptions*)> start;
    std::function<void()> fault;  // after the start, before the requests
    std::function<void()> mend;   // after the requests
    std::string answer;           // each request's fragment
    std::string after;            // the file once they are answered
    bool logged;                  // a failure line per batch
  };
  int held = -1;
  const Case cases[] = {
      {"the lock held elsewhere past the bound", "41", nullptr,
       [&] {
         held = HoldCounterLock();
         ASSERT_GE(held, 0);
       },
       [&] { close(held); }, kOpenFailed, "41", true},
      {"a file size limit that the new count passes", "9",
       [](RunOptions* options) { options->file_size_limit = 1; }, nullptr, nullptr,
       ElementsOf("9") + kWriteFailed, "9", true},
      {"a counter file that the account may not write", "41", nullptr,
       [] { ASSERT_EQ(chmod(kCounter.c_str(), 0444), 0); },
       [] { ASSERT_EQ(chmod(kCounter.c_str(), 0660), 0); },
       ElementsOf("41") + testing_support::kRewriteOpenFailed, "41", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUpCounter(c.count);
    RunOptions options;
    if (c.start) c.start(&options);
    OneSocketResponder responder(options);
    if (c.fault) c.fault();
    std::vector<fcgi_stream::Answer> answers = AskTogether(6);
    for (const fcgi_stream::Answer& answer : answers) {
      EXPECT_EQ(answer.stdout_text, kFragmentHeaders + c.answer);
      EXPECT_EQ(answer.app_status, c.logged ? 1u : 0u);
    }
    EXPECT_EQ(ReadFile(kCounter), c.after);
    if (c.mend) c.mend();
    const std::string after = *ReadFile(kCounter);
    // A failed flush fails only the first; a size limit stays.
    if (c.start == nullptr) {
      EXPECT_EQ(ShownBy(Ask()), std::stoll(after));
    }
    RunResult stopped = responder.Stop();
    EXPECT_TRUE(AllFailureLines(stopped.err)) << stopped.err;
    EXPECT_GE(LinesOf(stopped.err), 1u);
    EXPECT_LT(LinesOf(stopped.err), answers.size()) << "a line per request, not per batch";
    EXPECT_EQ(stopped.status, 0);
  }
}

// A flush that fails after the count was written (the first of each worker
// process, here): as for a per-hit run, that batch is told it failed and
// the file keeps the new count; the other batches count on from it and are
// stored, and the cause is logged once per failed batch.
TEST_F(Responder, AFailedFlushFailsItsBatchAlone) {
  if (FAULTS_LIBRARY[0] == '\0') {
    GTEST_SKIP() << "no fault library in the sanitizer build: preloaded before the sanitizers' "
                    "runtime, it stops the program from starting";
  }
  SetUpCounter("41");
  RunOptions options;
  options.environment = {"LD_PRELOAD=" + FaultsLibrary(), "HC_FAULT=fsync:1:5"};
  OneSocketResponder responder(options);
  EXPECT_EQ(Ask().stdout_text, kFragmentHeaders + ElementsOf("41") + kWriteFailed);
  EXPECT_EQ(ReadFile(kCounter), "42");
  std::vector<long long> stored;
  size_t failed = 1;
  for (int i = 0; i < 4; ++i) {
    for (const auto& answer : AskTogether(5)) {
      long long shown = ShownBy(answer);
      if (shown >= 0) {
        stored.push_back(shown);
        continue;
      }
      ++failed;
      EXPECT_EQ(answer.stdout_text.substr(answer.stdout_text.size() - strlen(kWriteFailed)),
                kWriteFailed);
    }
  }
  EXPECT_EQ(ReadFile(kCounter), "62");
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(std::adjacent_find(stored.begin(), stored.end()), stored.end())
      << "a number shown twice";
  RunResult stopped = responder.Stop();
  EXPECT_TRUE(AllFailureLines(stopped.err)) << stopped.err;
  EXPECT_GE(LinesOf(stopped.err), 1u);
  EXPECT_LE(LinesOf(stopped.err), failed);
  EXPECT_LT(failed, 21u) << "later flushes failed too";
}

TEST_F(Responder, AnAdministratorsEditIsReadByTheNextBatch) {
  SetUpCounter("5");
  OneSocketResponder responder;
  EXPECT_EQ(ShownBy(Ask()), 5);
  // Replaced, as an editor saves a file: a new file renamed over the old.
  const fs::path edited = kDirectory / "edited";
  testing_support::WriteFile(edited, "700");
  GiveToWebServer(edited);
  fs::rename(edited, kCounter);
  EXPECT_EQ(ShownBy(Ask()), 700);
  // Written over in place.
  testing_support::WriteFile(kCounter, "-3");
  EXPECT_EQ(ShownBy(Ask()), -3);
  EXPECT_EQ(ReadFile(kCounter), "-2");
}

// SIGTERM, as a service manager stops it: the requests in hand (here
// waiting for a lock held elsewhere) are answered with their counts, then
// it ends; a request not yet whole is not waited for.
TEST_F(Responder, AStopAnswersTheBatchInHand) {
  SetUpCounter("41");
  OneSocketResponder responder;
  int held = HoldCounterLock();
  ASSERT_GE(held, 0);
  std::vector<fcgi_stream::Answer> answers;
  std::thread askers([&] { answers = AskTogether(4); });
  int partial = Connect();
  ASSERT_TRUE(SendAll(partial, Begin(1)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(-responder.pid(), SIGTERM);  // as a service manager stops it: all its processes
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  close(held);  // the lock is let go well within its bound
  EXPECT_TRUE(ClosedByResponder(partial, 5));
  close(partial);
  askers.join();
  std::vector<long long> shown;
  for (const auto& answer : answers) shown.push_back(ShownBy(answer));
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<long long>{41, 42, 43, 44}));
  EXPECT_EQ(ReadFile(kCounter), "45");
  RunResult stopped = responder.Stop(0);
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(Connect() >= 0 ? AnswerOf(ReadAnswer(Connect(), 1, 1)).ended : false, false);
}

// GETs and HEADs, each on a connection of its own, made whole while the
// lock is held elsewhere, so that each worker counts all it took in one
// batch: every GET shows one of the consecutive values, none twice and none
// skipped, and a HEAD amid them gets the headers alone and moves no value.
// A HEAD with no GET beside it is answered at once.
TEST_F(Responder, AHeadAmidABatchMovesNoValue) {
  SetUpCounter("41");
  OneSocketResponder responder;
  EXPECT_EQ(ShownBy(Ask()), 41);
  int held = HoldCounterLock();
  ASSERT_GE(held, 0);
  // A HEAD alone counts nothing, and so does not wait for the lock.
  const fcgi_stream::Answer alone = Ask(Get(1, "HEAD"), 1);
  EXPECT_EQ(alone.stdout_text, kFragmentHeaders);
  EXPECT_TRUE(alone.ended);
  EXPECT_EQ(alone.app_status, 0u);
  const std::vector<std::string> methods = {"GET", "HEAD", "GET", "HEAD", "HEAD", "GET",
                                            "GET", "HEAD", "GET", "HEAD", "GET",  "GET"};
  std::vector<int> fds;
  for (const std::string& method : methods) {
    fds.push_back(Connect());
    EXPECT_TRUE(SendAll(fds.back(), Get(1, method)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  close(held);
  std::vector<long long> shown, counted;
  for (size_t i = 0; i < methods.size(); ++i) {
    const fcgi_stream::Answer answer = AnswerOf(ReadAnswer(fds[i]));
    close(fds[i]);
    EXPECT_EQ(answer.app_status, 0u);
    if (methods[i] == "HEAD") {
      EXPECT_EQ(answer.stdout_text, kFragmentHeaders);
    } else {
      shown.push_back(ShownBy(answer));
      counted.push_back(42 + static_cast<long long>(counted.size()));
    }
  }
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, counted);
  EXPECT_EQ(ReadFile(kCounter), std::to_string(42 + counted.size()));
  EXPECT_EQ(responder.Stop().err, "");
}

// The counter's lock held by another process far past the bound while
// requests keep coming, each on a connection of its own: a request waits
// for it at most as long as a per-hit run would, from when it was sent,
// however long the requests before it have waited, and is then told the
// lock was busy; once the lock is let go, the count goes on from where it
// was.
TEST_F(Responder, EachRequestWaitsForAHeldLockAtMostTheBoundFromItsSending) {
  SetUpCounter("41");
  OneSocketResponder responder;
  EXPECT_EQ(ShownBy(Ask()), 41);
  int held = HoldCounterLock();
  ASSERT_GE(held, 0);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point held_at = Clock::now();
  struct Asked {
    Clock::duration sent_after{};
    Clock::duration waited{};
    fcgi_stream::Answer answer;
  };
  std::vector<Asked> asked(4);
  for (size_t i = 0; i < asked.size(); ++i) asked[i].sent_after = std::chrono::seconds(i);
  std::vector<std::thread> askers;
  for (Asked& a : asked) {
    askers.emplace_back([&a, held_at] {
      std::this_thread::sleep_until(held_at + a.sent_after);
      int fd = Connect();
      if (fd < 0) return;
      const Clock::time_point sent = Clock::now();
      if (SendAll(fd, Get(1, "GET"))) a.answer = AnswerOf(ReadAnswer(fd, 1, 20));
      a.waited = Clock::now() - sent;
      close(fd);
    });
  }
  for (auto& asker : askers) asker.join();
  close(held);
  // The bound is the lock's (5 s); the margin is for the tries' last pause
  // and the loop's rounds, and a request is not given up on much sooner.
  const auto bound = std::chrono::seconds(5);
  const auto margin = std::chrono::milliseconds(700);
  for (const Asked& a : asked) {
    SCOPED_TRACE("sent " +
                 std::to_string(
                     std::chrono::duration_cast<std::chrono::milliseconds>(a.sent_after).count()) +
                 " ms after the lock was taken");
    EXPECT_TRUE(a.answer.ended);
    EXPECT_EQ(a.answer.stdout_text, kFragmentHeaders + kOpenFailed);
    EXPECT_EQ(a.answer.app_status, 1u);
    EXPECT_LE(a.waited, bound + margin)
        << "answered after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(a.waited).count() << " ms";
    EXPECT_GE(a.waited, bound - margin)
        << "answered after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(a.waited).count() << " ms";
  }
  EXPECT_EQ(ReadFile(kCounter), "42");
  EXPECT_EQ(ShownBy(Ask()), 42);
  EXPECT_EQ(ShownBy(Ask()), 43);
  EXPECT_EQ(ReadFile(kCounter), "44");
  RunResult stopped = responder.Stop();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_TRUE(AllFailureLines(stopped.err)) << stopped.err;
  EXPECT_LE(LinesOf(stopped.err), asked.size()) << stopped.err;
}

// Killed at any moment while it serves: every answered hit is in the file,
// which holds a count (never a cut text), and the next start goes on.
TEST_F(Responder, AKillLosesNoAnsweredHit) {
  SetUpCounter("1");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    OneSocketResponder responder;
    std::atomic<long long> highest{0};
    std::atomic<bool> go{true};
    std::vector<std::thread> askers;
    for (int i = 0; i < 16; ++i) {
      askers.emplace_back([&] {
        while (go) {
          long long number = ShownBy(Ask(Get(1, "GET"), 2));
          long long seen = highest;
          while (number > seen && !highest.compare_exchange_weak(seen, number)) {
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 70 * round));
    responder.Stop(SIGKILL);
    go = false;
    for (auto& asker : askers) asker.join();
    auto text = ReadFile(kCounter);
    ASSERT_TRUE(text.has_value());
    ASSERT_EQ(*text, std::to_string(std::stoll(*text)));
    EXPECT_GT(std::stoll(*text), highest.load()) << "an answered hit was lost";
  }
}

std::vector<pid_t> WorkersOf(pid_t parent) {
  std::vector<pid_t> workers;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state;
    if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      workers.push_back(std::stoi(name));
    }
  }
  return workers;
}

// Workers killed while one of them has its turn at the counter's lock
// (each waiting here for a lock held elsewhere): the workers that replace
// them take the turn over at once, and count as quickly as ever, rather
// than wait out a turn that no one will end.
TEST_F(Responder, WorkersKilledInTheirTurnAtTheLockHoldNoOneBack) {
  SetUpCounter("41");
  OneSocketResponder responder;
  EXPECT_EQ(ShownBy(Ask()), 41);
  std::vector<pid_t> workers = WorkersOf(responder.pid());
  if (workers.size() < 2) GTEST_SKIP() << "one worker on a machine of one core";
  int held = HoldCounterLock();
  ASSERT_GE(held, 0);
  std::vector<int> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(Connect());
    ASSERT_TRUE(SendAll(waiting.back(), Get(1, "GET")));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (pid_t worker : workers) kill(worker, SIGKILL);
  for (int fd : waiting) close(fd);
  close(held);
  // Both replaced: at most one new worker a second.
  for (int i = 0; i < 50 && WorkersOf(responder.pid()).size() < workers.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto started = std::chrono::steady_clock::now();
  std::vector<long long> shown;
  for (int i = 0; i < 20; ++i) shown.push_back(ShownBy(Ask()));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  std::vector<long long> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(42 + i);
  EXPECT_EQ(shown, expected);
  // A turn waited out is a tenth of a second a request; a flush is far less.
  EXPECT_LT(took.count(), 1000) << "20 requests took " << took.count() << " ms";
  responder.Stop();
}

// A worker killed on its own (the kernel's OOM killer, an administrator's
// kill): the others serve on, and a new one takes its place; also where the
// responder was started with SIGCHLD ignored, which would have the kernel
// reap the workers unseen.
TEST_F(Responder, AWorkerThatDiesIsReplaced) {
  for (bool child_signal_ignored : {false, true}) {
    SCOPED_TRACE(child_signal_ignored ? "SIGCHLD ignored" : "SIGCHLD as it comes");
    SetUpCounter("1");
    RunOptions options;
    if (child_signal_ignored) options.ignored_signals = {SIGCHLD};
    OneSocketResponder responder(options);
    EXPECT_EQ(ShownBy(Ask()), 1);
    std::vector<pid_t> workers = WorkersOf(responder.pid());
    if (workers.size() < 2) GTEST_SKIP() << "one worker on a machine of one core";
    kill(workers[0], SIGKILL);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ShownBy(Ask()), 2 + i);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<pid_t> now = WorkersOf(responder.pid());
    EXPECT_EQ(now.size(), workers.size());
    EXPECT_EQ(std::find(now.begin(), now.end(), workers[0]), now.end());
    EXPECT_EQ(ShownBy(Ask()), 7);
    // The stop reaches every worker and ends with them.
    kill(responder.pid(), SIGTERM);
    for (int i = 0; i < 50 && kill(responder.pid(), 0) == 0 && !WorkersOf(responder.pid()).empty();
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(WorkersOf(responder.pid()).empty());
    RunResult stopped = responder.Stop(SIGKILL);
    EXPECT_EQ(stopped.status, 0) << "the responder did not end at SIGTERM";
    // The restart is in the log, with its cause.
    EXPECT_EQ(stopped.err, "hit-counter-fcgi: a worker (pid " + std::to_string(workers[0]) +
                               ") was killed by signal 9 (Killed); starting another\n");
  }
}

// What a process of `account` came to in its tries to reach into `pid`: a
// letter for each try that got what it tried for (l: it listed the
// descriptors, o: it opened the standard error, t: it took that through a
// pidfd, s: it sent it one of `signals`), an upper-case one for each try
// refused for another cause than a want of permission: "" where every try
// was refused so, "!" where the account could not be taken on.
std::string TriesToReachInto(pid_t pid, const Account& account, const std::vector<int>& signals) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  const std::string error_output = fds + "/2";
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return "!";
  pid_t child = fork();
  if (child < 0) abort();
  if (child == 0) {
    close(pipe_ends[0]);
    std::string got;
    if (!TakeOn(account)) _exit(2);
    DIR* listed = opendir(fds.c_str());
    if (listed != nullptr) got += 'l';
    if (listed == nullptr && errno != EACCES && errno != EPERM) got += 'L';
    int opened = open(error_output.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (opened >= 0) got += 'o';
    if (opened < 0 && errno != EACCES && errno != EPERM) got += 'O';
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd)
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
      int taken = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, 2, 0));
      if (taken >= 0) got += 't';
      if (taken < 0 && errno != EACCES && errno != EPERM && errno != ENOSYS) got += 'T';
    }
#endif
    for (int each : signals) {
      const int sent = kill(pid, each);
      if (sent == 0) got += 's';
      if (sent != 0 && errno != EPERM) got += 'S';
    }
    ssize_t ignored = write(pipe_ends[1], got.data(), got.size());
    (void)ignored;
    _exit(0);
  }
  close(pipe_ends[1]);
  std::string got;
  char buffer[16];
  ssize_t n;
  while ((n = read(pipe_ends[0], buffer, sizeof buffer)) > 0) {
    got.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_ends[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "!";
  }
  return got;
}

// Another process of the responder's own account, hit-counter-fcgi, may
// not reach into it: its descriptors, among them the log it writes its
// failures to, which that account may not open itself, are root's to
// reach, in the first process as in each worker. Nor may the site's
// scripts, which run as www-data, and which may not stop or kill it
// either.
TEST_F(Responder, ItsOwnAccountCannotTakeItsDescriptors) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to start it as another account";
  SetUpCounter("1");
  OneSocketResponder responder;
  EXPECT_EQ(ShownBy(Ask()), 1);
  std::vector<pid_t> workers = WorkersOf(responder.pid());
  struct Process {
    const char* what;
    pid_t pid;
  };
  std::vector<Process> processes = {{"the first process", responder.pid()}};
  if (!workers.empty()) processes.push_back({"a worker", workers[0]});
  struct Case {
    const char* what;
    Account account;
    std::vector<int> signals;  // tried: its own account may send them
  };
  const Case cases[] = {
      {"its own account", TheAccounts().responder, {}},
      {"the site's scripts' account", TheAccounts().web_server, {SIGSTOP, SIGTERM, SIGKILL}},
  };
  for (const Process& p : processes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + p.what);
      const std::string got = TriesToReachInto(p.pid, c.account, c.signals);
      ASSERT_NE(got, "!") << "could not take on the account";
      EXPECT_EQ(got.find('l'), std::string::npos) << "it listed its descriptors";
      EXPECT_EQ(got.find('o'), std::string::npos) << "it opened its standard error";
      EXPECT_EQ(got.find('t'), std::string::npos) << "it took descriptor 2 through a pidfd";
      EXPECT_EQ(got.find('s'), std::string::npos) << "it signalled it";
      EXPECT_EQ(got.find_first_of("LOTS"), std::string::npos) << "refused otherwise: " << got;
    }
  }
  // Its own descriptors are still its own: it counts on.
  EXPECT_EQ(ShownBy(Ask()), 2);
  RunResult stopped = responder.Stop();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(stopped.err, "");
}

// An open-file limit so low that every worker dies at its start: the
// workers are replaced, one a second, and a stop still ends it.
TEST_F(Responder, AStopIsSeenWhileEveryNewWorkerDiesAtItsStart) {
  SetUpCounter("1");
  RunOptions options;
  options.open_files_limit = 4;
  options.time_limit_ms = 15000;
  OneSocketResponder responder(options);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  RunResult stopped = responder.Stop();
  if (stopped.status == 127 && stopped.err.find("loading shared libraries") != std::string::npos) {
    GTEST_SKIP() << "a dynamically linked build (the sanitizers') cannot load its libraries "
                    "with so few descriptors";
  }
  EXPECT_FALSE(stopped.timed_out) << "a stop was not seen: " << stopped.err;
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_NE(stopped.err.find("starting another"), std::string::npos) << stopped.err;
}

// An open-file limit far below what it could use: it holds only as many
// connections as leave descriptors to count with, and neither spins nor
// fails a request for want of one.
TEST_F(Responder, ATinyOpenFileLimitIsKeptTo) {
  SetUpCounter("1");
  RunOptions options;
  options.open_files_limit = 16;
  OneSocketResponder responder(options);
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(Connect());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The connections each worker holds (its sockets but the listening one):
  // the most is the account's share, which the refusals' line names.
  size_t most_held = 0;
  std::vector<pid_t> workers = WorkersOf(responder.pid());
  if (workers.empty()) workers.push_back(responder.pid());
  for (pid_t pid : workers) {
    size_t sockets = 0;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      std::error_code error;
      if (fs::read_symlink(fd.path(), error).string().rfind("socket:", 0) == 0) ++sockets;
    }
    most_held = std::max(most_held, sockets - 1);
  }
  auto ticks = [&] {
    long total = 0;
    for (pid_t pid : WorkersOf(responder.pid())) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      std::istringstream fields(line.substr(line.rfind(')') + 2));
      std::string field;
      for (int k = 3; k <= 15 && fields >> field; ++k) {
        if (k == 14 || k == 15) total += std::stol(field);
      }
    }
    return total;
  };
  const long before = ticks();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_LT(ticks() - before, sysconf(_SC_CLK_TCK) / 2) << "the workers spun";
  for (int fd : idle) close(fd);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ShownBy(Ask()), 1 + i);
  RunResult stopped = responder.Stop();
  // One account's forty are past its share of a worker's few: the rest
  // are refused, and that said, rate-limited; nothing failed.
  EXPECT_TRUE(AllRefusalLines(stopped.err)) << stopped.err;
  EXPECT_LE(LinesOf(stopped.err), 4u) << stopped.err;
  const size_t share = stopped.err.find("share (");
  ASSERT_NE(share, std::string::npos) << stopped.err;
  EXPECT_EQ(most_held, std::stoul(stopped.err.substr(share + 7))) << stopped.err;
}

// An open-file limit that connections alone would fill, as a web server's
// environment may give the responder: with many connections open at once,
// idle, the requests then sent on them are each counted exactly (those
// still waiting in the socket's queue once the others are answered), and
// so is a new connection's, and no batch fails for want of a descriptor.
TEST_F(Responder, ConnectionsThatFillTheOpenFileLimitLeaveRoomToCount) {
  SetUpCounter("1");
  RunOptions options;
  options.open_files_limit = 10;
  OneSocketResponder responder(options);
  std::vector<int> open;
  for (int i = 0; i < 12; ++i) open.push_back(Connect());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Those past an account's share are closed unread: the others are asked.
  std::erase_if(open, [](int fd) {
    pollfd p = {fd, POLLIN, 0};
    const bool closed = poll(&p, 1, 0) > 0;
    if (closed) close(fd);
    return closed;
  });
  for (int fd : open) EXPECT_TRUE(SendAll(fd, Get(1, "GET")));
  std::vector<long long> shown, counted;
  for (int fd : open) {
    shown.push_back(ShownBy(AnswerOf(ReadAnswer(fd))));
    counted.push_back(1 + static_cast<long long>(counted.size()));
    close(fd);
  }
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, counted);
  EXPECT_EQ(ShownBy(Ask()), 1 + static_cast<long long>(counted.size()));
  RunResult stopped = responder.Stop();
  EXPECT_TRUE(stopped.err.empty() || AllRefusalLines(stopped.err)) << stopped.err;
}

// A connection is kept as it asked, at the edges of what it is kept for:
// the next request sent ahead of an answer, up to the 1024 bytes kept for
// after it, is answered in turn, and past them the connection is answered
// and then closed; an aborted request's connection is closed once told,
// where the request did not ask to keep it.
TEST_F(Responder, AConnectionIsKeptAsItAskedUpToWhatIsKeptAhead) {
  SetUpCounter("1");
  OneSocketResponder responder;
  // The next request, after records of no request's: `size` bytes in all.
  auto ahead = [](size_t size) {
    const std::string next = Get(2, "GET", true);
    return Record(8, 9, std::string(size - next.size() - 8, 'd')) + next;
  };
  struct Case {
    const char* what;
    std::string stream;
    int last_id;  // of the last request answered
    long long shown;
    bool kept;
  };
  const Case cases[] = {
      {"1024 bytes ahead", Get(1, "GET", true) + ahead(1024), 2, 2, true},
      {"1025 bytes ahead", Get(1, "GET", true) + ahead(1025), 1, 3, false},
      {"an aborted request", Begin(1) + Record(2, 1, ""), 1, -1, false},
      {"an aborted request that keeps it", Begin(1, 1, true) + Record(2, 1, ""), 1, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = Connect();
    ASSERT_TRUE(SendAll(fd, c.stream));
    const std::string got = ReadAnswer(fd, c.last_id);
    EXPECT_TRUE(AnswerOf(got, c.last_id).ended);
    if (c.shown >= 0) {
      EXPECT_EQ(ShownBy(AnswerOf(got, c.last_id)), c.shown);
    }
    if (c.kept) {
      EXPECT_TRUE(SendAll(fd, Get(3, "HEAD", true)));
      EXPECT_EQ(AnswerOf(ReadAnswer(fd, 3, 5), 3).stdout_text, kFragmentHeaders);
    } else {
      EXPECT_TRUE(ClosedByResponder(fd, 2));
    }
    close(fd);
  }
  EXPECT_EQ(ReadFile(kCounter), "4");
  EXPECT_EQ(responder.Stop().err, "");
}

// Begin records of a length other than their 8 bytes, of a responder's
// request that asks for the connection to be kept, each then made whole:
// the connection is closed unanswered, nothing is counted, and a connection
// of the web server's is served on throughout.
TEST_F(Responder, ABeginRecordOfAnotherLengthLosesItsConnectionAlone) {
  SetUpCounter("1");
  OneSocketResponder responder;
  int kept = Connect();
  auto ask_on_kept = [kept] {
    EXPECT_TRUE(SendAll(kept, Get(1, "GET", true)));
    return ShownBy(AnswerOf(ReadAnswer(kept)));
  };
  EXPECT_EQ(ask_on_kept(), 1);
  for (size_t length : {size_t{9}, size_t{16}, size_t{4000}}) {
    SCOPED_TRACE("a begin record of " + std::to_string(length) + " bytes");
    int fd = Connect();
    EXPECT_TRUE(
        SendAll(fd, Record(1, 1, std::string("\0\1\1", 3) + std::string(length - 3, '\0'), 200) +
                        Record(4, 1, "") + Record(5, 1, "")));
    EXPECT_EQ(ReadAnswer(fd, 1, 5), "");
    close(fd);
  }
  EXPECT_EQ(ask_on_kept(), 2);
  close(kept);
  EXPECT_EQ(ReadFile(kCounter), "3");
  EXPECT_EQ(responder.Stop().err, "");
}

// Clients that are not web servers, or no longer behave as one: each has its
// connection closed while a web server's requests are served throughout,
// and the responder neither crashes nor grows with them.
TEST_F(Responder, HostileClientsLoseTheirConnectionAndNoOneElseIsKept) {
  SetUpCounter("1");
  OneSocketResponder responder;
  EXPECT_EQ(ShownBy(Ask()), 1);
  struct Case {
    const char* what;
    std::string bytes;
    int close_within;  // seconds
  };
  std::string endless = Begin(1);
  for (int i = 0; i < 20; ++i) endless += Record(4, 1, std::string(65535, 'p'));
  std::string ahead = Get(1, "GET", true);
  for (int i = 0; i < 200; ++i) ahead += Get(i + 2, "GET", true);
  std::string aborting;
  for (int i = 0; i < 20; ++i) aborting += Begin(1, 1, true) + Record(2, 1, "");
  const Case cases[] = {
      {"not FastCGI at all", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 2},
      {"an unknown type for a request", Begin(1) + Record(77, 1, "x"), 2},
      {"parameters that never end", endless, 5},
      {"many requests sent ahead of their answers", ahead, 5},
      {"requests begun and aborted, again and again", aborting, 2},
      {"a cut record, then nothing", Get(1, "GET").substr(0, 20), 30},
      {"a record longer than what follows", Begin(1) + Record(4, 1, "").substr(0, 4) + "\xff\xff",
       30},
  };
  std::vector<std::thread> clients;
  std::atomic<int> kept{0};
  for (const Case& c : cases) {
    clients.emplace_back([&kept, &c] {
      int fd = Connect();
      SendAll(fd, c.bytes);
      if (!ClosedByResponder(fd, c.close_within)) {
        ++kept;
        ADD_FAILURE() << c.what << ": still open after " << c.close_within << " s";
      }
      close(fd);
    });
  }
  // Clients that send something every few seconds (so they are never idle)
  // but never a whole request: each is closed once its first request would
  // have had to be whole, 60 s from its start, whatever it sent meanwhile.
  struct Pacer {
    const char* what;
    std::string bytes;
    int every;  // seconds
  };
  const Pacer pacers[] = {
      {"asks for the responder's values", Record(9, 0, Pair("FCGI_MAX_CONNS", "")), 5},
      {"begins a request and aborts it (fewer times in 60 s than it may in a row)",
       Begin(1, 1, true) + Record(2, 1, ""), 10},
  };
  for (const Pacer& pacer : pacers) {
    clients.emplace_back([&kept, &pacer] {
      int fd = Connect();
      bool closed = false;
      for (int i = 0; i * pacer.every < 80 && !closed; ++i) {
        if (!SendAll(fd, pacer.bytes)) closed = true;
        pollfd p = {fd, POLLIN, 0};
        char buffer[256];
        if (!closed && poll(&p, 1, 5000) > 0 && recv(fd, buffer, sizeof buffer, 0) <= 0)
          closed = true;
        if (!closed) std::this_thread::sleep_for(std::chrono::seconds(pacer.every));
      }
      if (!closed) {
        ++kept;
        ADD_FAILURE() << "a connection that " << pacer.what << " every " << pacer.every
                      << " s was never closed";
      }
      close(fd);
    });
  }
  // A client that never reads what it asked for.
  clients.emplace_back([&kept] {
    int fd = Connect();
    for (int i = 0; i < 400 && SendAll(fd, Get(1, "HEAD", true)); ++i) {
    }
    if (!ClosedByResponder(fd, 30)) ++kept;
    close(fd);
  });
  // Unlike the pacers, a connection that makes its request whole just before
  // that bound, which a lock held elsewhere then keeps waiting past it (from
  // 55 s to 61.5 s, below): the request is in hand, and is answered.
  const auto begun = std::chrono::steady_clock::now();
  std::string just_in_time;
  clients.emplace_back([&just_in_time, begun] {
    int fd = Connect();
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_until(begun + std::chrono::seconds(10 * i));
      SendAll(fd, Record(9, 0, Pair("FCGI_MAX_CONNS", "")));
      char buffer[256];
      if (recv(fd, buffer, sizeof buffer, 0) <= 0) break;
    }
    std::this_thread::sleep_until(begun + std::chrono::seconds(58));
    if (SendAll(fd, Get(1, "GET"))) just_in_time = ReadAnswer(fd, 1, 10);
    close(fd);
  });
  // Meanwhile the web server's requests are all answered, and at once.
  long long last = 1;
  for (int i = 0; i < 40; ++i) {
    auto started = std::chrono::steady_clock::now();
    long long number = ShownBy(Ask(Get(1, "GET"), 5));
    EXPECT_GT(number, last);
    last = number;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_until(begun + std::chrono::seconds(55));
  int held = HoldCounterLock();
  EXPECT_GE(held, 0);
  std::this_thread::sleep_until(begun + std::chrono::milliseconds(61500));
  close(held);
  for (auto& client : clients) client.join();
  EXPECT_EQ(kept.load(), 0);
  EXPECT_EQ(ShownBy(AnswerOf(just_in_time)), last + 1);
  EXPECT_EQ(ShownBy(Ask()), last + 2);
  RunResult stopped = responder.Stop();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

// Sends `stream` until the responder stops taking it; returns how many bytes
// the socket took, and in `*refused` whether it stopped them (a send failed)
// before all were sent.
size_t SendUntilRefused(int fd, const std::string& stream, bool* refused) {
  size_t sent = 0;
  while (sent < stream.size()) {
    ssize_t n = send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  *refused = sent < stream.size();
  return sent;
}

// A request past what a request may carry (64 KiB of parameters, 1 MiB of
// body, and 1 MiB + 128 KiB of records in all before it is answered, as
// responder.h has them): its connection is closed once a record passes the
// bound, with the rest of the 16 MiB it would send unread; the socket takes
// no more past the bound than it holds and the responder reads at once.
// A web server's request is answered meanwhile and after.
TEST_F(Responder, ARequestPastItsBoundsIsClosedUnread) {
  SetUpCounter("1");
  OneSocketResponder responder;
  EXPECT_EQ(ShownBy(Ask()), 1);
  constexpr size_t kSent = 16 << 20;
  // Records of `size` bytes of `type` for request `id` (32 KiB, as nginx
  // sends a body) until the stream holds `kSent` bytes.
  auto flood = [](std::string stream, int type, int id, size_t size) {
    const std::string record = Record(type, id, std::string(size, 'x'));
    while (stream.size() < kSent) stream += record;
    return stream;
  };
  const std::string params_end = Record(4, 1, Pair("REQUEST_METHOD", "GET")) + Record(4, 1, "");
  struct Case {
    const char* what;
    std::string stream;
    size_t bound;
  };
  const Case cases[] = {
      {"parameters without end", flood(Begin(1, 1, true), 4, 1, 65535), 64 << 10},
      {"a body without end", flood(Begin(1, 1, true) + params_end, 5, 1, 32768), 1 << 20},
      {"another request's records without end", flood(Begin(1, 1, true) + params_end, 5, 9, 32768),
       (1 << 20) + (128 << 10)},
  };
  long long last = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = Connect();
    ASSERT_GE(fd, 0);
    int held = 0;
    socklen_t length = sizeof held;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &held, &length), 0);
    bool refused = false;
    size_t sent = 0;
    std::thread sender([&] { sent = SendUntilRefused(fd, c.stream, &refused); });
    auto started = std::chrono::steady_clock::now();
    long long number = ShownBy(Ask(Get(1, "GET"), 5));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(number, last + 1);
    last = number;
    sender.join();
    EXPECT_TRUE(refused) << "all " << sent << " bytes were taken";
    // What the socket holds unread, and one read of the responder's.
    EXPECT_LE(sent, c.bound + static_cast<size_t>(held) + (64 << 10)) << sent << " bytes taken";
    EXPECT_TRUE(ClosedByResponder(fd, 5));
    close(fd);
  }
  EXPECT_EQ(ShownBy(Ask()), last + 1);
  RunResult stopped = responder.Stop();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

// A client that pumps bodies as fast as it can, on one connection for each
// worker, several threads writing whole STDIN records (32 KiB, as nginx
// writes them) to each, so that the responder's reads never come up short;
// where a connection is closed, its threads open another and go on. The web
// server's requests, each on a new connection of its own, are answered
// within a second throughout.
TEST_F(Responder, PumpedBodiesHoldNoWorker) {
  SetUpCounter("1");
  OneSocketResponder responder;
  EXPECT_EQ(ShownBy(Ask()), 1);
  const size_t workers = std::max<size_t>(1, WorkersOf(responder.pid()).size());
  const std::string opening = Begin(1, 1, true) + Record(4, 1, "");
  const std::string record = Record(5, 1, std::string(32768, 'x'));
  // As large a send buffer as any account may ask for (net.core.wmem_max),
  // so that the socket always holds more than a read takes.
  auto connect_pumped = [&opening] {
    int fd = Connect();
    int size = 64 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return fd >= 0 && SendAll(fd, opening) ? fd : -1;
  };
  // One pumped connection, shared by its threads. One that is closed is
  // shut down at once (its threads' sends fail) and closed a few
  // connections later, when none of them can be sending on it any more.
  struct Pumped {
    std::mutex mutex;
    int fd = -1;
    int generation = 0;
    std::vector<int> retired;
  };
  std::vector<std::unique_ptr<Pumped>> pumped;
  std::atomic<bool> go{true};
  std::vector<std::thread> pumps;
  for (size_t w = 0; w < workers; ++w) {
    pumped.push_back(std::make_unique<Pumped>());
    Pumped* p = pumped.back().get();
    p->fd = connect_pumped();
    ASSERT_GE(p->fd, 0);
    for (int t = 0; t < 4; ++t) {
      pumps.emplace_back([&go, &connect_pumped, &record, p] {
        while (go) {
          int fd, generation;
          {
            std::lock_guard<std::mutex> hold(p->mutex);
            fd = p->fd;
            generation = p->generation;
          }
          if (send(fd, record.data(), record.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(record.size())) {
            continue;
          }
          std::lock_guard<std::mutex> hold(p->mutex);
          if (!go) return;
          if (p->generation != generation) continue;
          shutdown(fd, SHUT_RDWR);
          p->retired.push_back(fd);
          if (p->retired.size() > 64) {
            close(p->retired.front());
            p->retired.erase(p->retired.begin());
          }
          p->fd = connect_pumped();
          if (p->fd < 0) return;
          ++p->generation;
        }
      });
    }
    // Each connection is taken by a worker not yet pumped.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  long long last = 1;
  for (int i = 0; i < 10; ++i) {
    auto started = std::chrono::steady_clock::now();
    long long number = ShownBy(Ask(Get(1, "GET"), 5));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(number, last + 1);
    last = number;
    EXPECT_LT(took, std::chrono::seconds(1))
        << "answered after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  go = false;
  for (auto& p : pumped) {
    std::lock_guard<std::mutex> hold(p->mutex);
    shutdown(p->fd, SHUT_RDWR);
  }
  for (auto& pump : pumps) pump.join();
  for (auto& p : pumped) {
    close(p->fd);
    for (int fd : p->retired) close(fd);
  }
  EXPECT_EQ(ShownBy(Ask()), last + 1);
  RunResult stopped = responder.Stop();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

// Raises the open-file limit for a test of thousands of connections, which
// needs a second web server's account; `saved` gets the limit to put back.
// Empty, or why the test cannot run here.
std::string RaiseLimitForThousands(rlimit* saved) {
  if (!WhyNoSecondServer().empty()) return WhyNoSecondServer();
  getrlimit(RLIMIT_NOFILE, saved);
  if (saved->rlim_max < 8192) return "needs 8192 descriptors for its clients";
  rlimit raised = {8192, saved->rlim_max};
  setrlimit(RLIMIT_NOFILE, &raised);
  return "";
}

// Thousands of idle connections, of two accounts (the tests' own, and a
// second web server's in the group hit-counter-fcgi): the responder holds as many as it may, stays
// small, and a request past them waits in the socket's queue until the idle ones are closed, then
// is answered, not failed. (Two accounts, taking turns: one alone may hold no more than its share
// of each worker's connections, and its next would be refused, not queued.)
TEST_F(Responder, ThousandsOfConnectionsWaitInTheQueue) {
  rlimit files;
  if (std::string why = RaiseLimitForThousands(&files); !why.empty()) GTEST_SKIP() << why;
  SetUpCounter("1");
  OneSocketResponder responder;
  EXPECT_EQ(ShownBy(Ask()), 1);
  OpenSocketToTheGroup();
  ConnectorAs other(*TheAccounts().second_server);
  const long before = ResidentKiB(responder.pid());
  std::vector<int> idle;
  for (int i = 0; i < 4500; ++i) {
    int fd = i % 2 == 0 ? Connect() : other.Connect();
    if (fd < 0) break;
    idle.push_back(fd);
    if (i % 2 == 0) SendAll(fd, Begin(1));  // half have begun a request
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long full = ResidentKiB(responder.pid());
  EXPECT_LT(full - before, 32 * 1024) << "KiB for " << idle.size() << " connections";
  auto started = std::chrono::steady_clock::now();
  fcgi_stream::Answer waited = Ask(Get(1, "GET"), 40);
  EXPECT_EQ(ShownBy(waited), 2);
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10))
      << "the request was not behind the idle connections";
  for (int fd : idle) close(fd);
  setrlimit(RLIMIT_NOFILE, &files);
  EXPECT_EQ(responder.Stop().status, 0);
}

// Makes up to `count` connections of `account`'s, each with a HEAD request
// that asks for the connection to be kept (answered, counting nothing), and
// adds them to `held`: connections that are busy, not idle, and so held.
void HoldBusy(const ConnectorAs& account, size_t count, std::vector<int>* held) {
  for (size_t i = 0; i < count; ++i) {
    int fd = account.Connect();
    if (fd < 0) return;
    held->push_back(fd);
    SendAll(fd, Get(1, "HEAD", true));
  }
}

// One account that may reach the socket (a member of its group
// hit-counter-fcgi, as Caddy's is) takes as many connections as it can and
// keeps each busy with HEAD requests, which count nothing: another
// account's request (the owner's, www-data, as nginx's) is still answered
// at once, since no account may hold more
// than its share of a worker's connections. What it opens past its share
// is closed at once, unread, and said so in a line or two.
TEST_F(Responder, OneAccountCannotTakeEveryConnection) {
  rlimit files;
  if (std::string why = RaiseLimitForThousands(&files); !why.empty()) GTEST_SKIP() << why;
  SetUpCounter("1");
  OneSocketResponder responder;
  EXPECT_EQ(ShownBy(Ask()), 1);
  OpenSocketToTheGroup();
  const Account& hostile_account = *TheAccounts().second_server;
  ConnectorAs hostile(hostile_account);
  ConnectorAs owner(TheAccounts().web_server);
  constexpr size_t kHostile = 4200;
  std::vector<int> held;
  HoldBusy(hostile, kHostile, &held);
  ASSERT_EQ(held.size(), kHostile) << "the group's member could not connect";
  std::this_thread::sleep_for(std::chrono::seconds(1));

  int fd = owner.Connect();
  ASSERT_GE(fd, 0) << "the socket's owner could not connect";
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(SendAll(fd, Get(1, "GET")));
  fcgi_stream::Answer answer = AnswerOf(ReadAnswer(fd, 1, 5));
  const auto took = std::chrono::steady_clock::now() - started;
  close(fd);
  EXPECT_EQ(ShownBy(answer), 2);
  EXPECT_LT(took, std::chrono::seconds(1)) << "the owner's request waited behind the other's";

  // The hostile account's connections: each either answered (its HEAD, with
  // nothing counted) and kept, or closed with nothing sent; at most its
  // share of each of the two workers' 2048 is kept.
  size_t answered = 0, refused = 0;
  for (int held_fd : held) {
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(held_fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      got.append(buffer, static_cast<size_t>(n));
    }
    // Closed with its request unread, the connection is reset.
    if ((n == 0 || (n < 0 && errno == ECONNRESET)) && got.empty()) ++refused;
    if (AnswerOf(got).ended && AnswerOf(got).stdout_text == kFragmentHeaders) ++answered;
  }
  const size_t workers = WorkersOf(responder.pid()).size();
  EXPECT_EQ(answered + refused, kHostile);
  if (workers == 2) {
    EXPECT_LE(answered, 2u * 1536);
    EXPECT_GE(refused, kHostile - 2 * 1536);
  }
  // Its connections still held go on as before.
  EXPECT_GE(answered, 1536u);
  for (int held_fd : held) close(held_fd);
  setrlimit(RLIMIT_NOFILE, &files);
  EXPECT_EQ(ShownBy(Ask()), 3);
  RunResult stopped = responder.Stop();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_NE(stopped.err.find("past its account's share (1536) of a worker's connections, the "
                             "last from user " +
                             std::to_string(hostile_account.uid) + "\n"),
            std::string::npos)
      << stopped.err;
  EXPECT_TRUE(AllRefusalLines(stopped.err)) << stopped.err;
  EXPECT_LE(LinesOf(stopped.err), 2 * workers) << "the log is not kept quiet";
}

// A second socket, handed on as systemd hands a service its sockets: the
// one that the other web servers' accounts (the members of the group
// hit-counter-fcgi) reach, while the web server's own account, www-data,
// has the first, its standard input, to itself.
const std::string kGroupSocket = std::string(RESPONDER_COUNTER_DIRECTORY) + "-group.socket";

// The responder on two sockets, as the package starts it: the web server's
// own as its standard input (www-data:www-data 0600), which only www-data
// may reach, and the group's handed on from descriptor 3
// (www-data:hit-counter-fcgi 0660), which the group's members reach too.
class TwoSocketResponder {
 public:
  TwoSocketResponder() : own_(Listen(kSocket)), group_(Listen(kGroupSocket)) {
    GiveSocket(kSocket, TheAccounts().web_server.gid, 0600);
    GiveSocket(kGroupSocket, TheAccounts().responder_group, 0660);
    RunOptions options = AsResponder();
    options.stdin_fd = own_;
    options.listen_fds = {group_};
    child_ = std::make_unique<Child>(std::vector<std::string>{ResponderProgram()}, options);
    child_->Release();
  }
  ~TwoSocketResponder() {
    if (child_) Stop(SIGKILL);
    close(own_);
    close(group_);
    unlink(kGroupSocket.c_str());
  }
  TwoSocketResponder(const TwoSocketResponder&) = delete;
  TwoSocketResponder& operator=(const TwoSocketResponder&) = delete;

  // Signals it and waits for it to end.
  RunResult Stop(int signal = SIGTERM) {
    child_->Kill(signal);
    RunResult result = child_->Finish();
    child_.reset();
    return result;
  }

 private:
  int own_;
  int group_;
  std::unique_ptr<Child> child_;
};

// Connects to `path` and closes again, without waiting, in `processes`
// processes of `account`, until `seconds` are over: the churn that fills a
// socket's queue. The processes are left running; the caller waits for
// them.
std::vector<pid_t> ChurnAs(const Account& account, const std::string& path, int processes,
                           int seconds) {
  std::vector<pid_t> pids;
  for (int i = 0; i < processes; ++i) {
    pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      if (!TakeOn(account)) _exit(2);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      while (std::chrono::steady_clock::now() < until) {
        int fd = Connect(path, SOCK_NONBLOCK);
        if (fd >= 0) close(fd);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  return pids;
}

TEST_F(Responder, EachSocketIsAQueueOfItsOwn) {
  if (!WhyNoSecondServer().empty()) GTEST_SKIP() << WhyNoSecondServer();
  SetUpCounter("1");
  // The web server's own socket, which only its account may reach, and the
  // group's, which the members of the group hit-counter-fcgi reach too.
  TwoSocketResponder responder;
  EXPECT_EQ(ShownBy(Ask()), 1);

  // Another account in the group churns on the group's socket, as a second
  // web server gone wrong (or hostile) may, for three seconds; meanwhile
  // the web server makes its connections as nginx does, as www-data,
  // without waiting, on its own socket, and every one is taken and answered.
  std::vector<pid_t> churn = ChurnAs(*TheAccounts().second_server, kGroupSocket, 8, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int refused = 0, answered = 0;
  ConnectorAs web_server(TheAccounts().web_server, kSocket, true);
  for (int i = 0; i < 200; ++i) {
    int fd = web_server.Connect();
    if (fd < 0) {
      ++refused;
      continue;
    }
    if (SendAll(fd, Get(1, "GET")) && ShownBy(AnswerOf(ReadAnswer(fd, 1, 5))) == 2 + answered) {
      ++answered;
    }
    close(fd);
  }
  for (pid_t pid : churn) waitpid(pid, nullptr, 0);
  EXPECT_EQ(refused, 0) << "the web server's connects failed while another account churned";
  EXPECT_EQ(answered, 200);

  // The group's socket is served all the same, once the churn is over.
  int fd = -1;
  for (int i = 0; i < 50 && fd < 0; ++i) {
    fd = Connect(kGroupSocket, SOCK_NONBLOCK);  // never waits on a queue left full
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(fd, 0) << "the group's socket is not served: its queue stays full";
  fcntl(fd, F_SETFL, 0);
  ASSERT_TRUE(SendAll(fd, Get(1, "GET")));
  EXPECT_EQ(ShownBy(AnswerOf(ReadAnswer(fd, 1, 5))), 202) << "the group's socket is not served";
  close(fd);
  EXPECT_EQ(responder.Stop().status, 0);
}

// Two accounts of the group's socket, each within its share, hold all the
// room that socket has; the web server's own socket has room of its own,
// which they cannot take, and its request is answered at once.
TEST_F(Responder, TwoAccountsWithinTheirSharesLeaveTheWebServersRoom) {
  rlimit files;
  if (std::string why = RaiseLimitForThousands(&files); !why.empty()) GTEST_SKIP() << why;
  SetUpCounter("1");
  TwoSocketResponder responder;
  EXPECT_EQ(ShownBy(Ask()), 1);

  // Each account holds as many connections as it is let, each with a HEAD
  // answered (counting nothing), so that they are held, not idle-closed.
  constexpr size_t kEach = 2100;
  std::vector<int> held;
  size_t answered = 0;
  for (const Account* account : {&*TheAccounts().second_server, &*TheAccounts().third}) {
    HoldBusy(ConnectorAs(*account, kGroupSocket, true), kEach, &held);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int fd : held) {
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      got.append(buffer, static_cast<size_t>(n));
    }
    if (AnswerOf(got).ended) ++answered;
  }
  // The group's socket is served, within its room: at most its part of
  // the two workers' connections.
  EXPECT_GE(answered, 1000u) << "the group's socket is not served";
  EXPECT_LE(answered, 2u * 1024) << "the group's accounts took more than their socket's room";

  ConnectorAs web_server(TheAccounts().web_server, kSocket, true);
  int fd = web_server.Connect();
  ASSERT_GE(fd, 0) << "the web server could not connect to its own socket";
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(SendAll(fd, Get(1, "GET")));
  EXPECT_EQ(ShownBy(AnswerOf(ReadAnswer(fd, 1, 5))), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1))
      << "the web server's request waited behind the group's accounts";
  close(fd);
  for (int held_fd : held) close(held_fd);
  setrlimit(RLIMIT_NOFILE, &files);
  EXPECT_EQ(responder.Stop().status, 0);
}

TEST_F(Responder, RefusesToStartWithoutASocketOrAsRoot) {
  RunResult no_socket = testing_support::Run({ResponderProgram()}, AsResponder());
  EXPECT_EQ(no_socket.status, 1);
  EXPECT_NE(no_socket.err.find("standard input is not a listening socket"), std::string::npos)
      << no_socket.err;
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to start it as root";
  int listener = Listen(kSocket);
  RunOptions as_root;
  as_root.stdin_fd = listener;
  as_root.time_limit_ms = 5000;
  RunResult root = testing_support::Run({ResponderProgram()}, as_root);
  EXPECT_EQ(root.status, 1);
  EXPECT_NE(root.err.find("refusing to run as root"), std::string::npos) << root.err;
  // Another account as the effective user, root's kept as the real one,
  // which could take root back.
  RunOptions effective_only = AsResponder(as_root);
  effective_only.keep_real_root = true;
  RunResult half = testing_support::Run({ResponderProgram()}, effective_only);
  close(listener);
  EXPECT_EQ(half.status, 1);
  EXPECT_NE(half.err.find("refusing to run as root"), std::string::npos) << half.err;
}

// A request sent on a kept connection while its request before waits for
// a held lock is read only once that one is answered, and waits no longer
// than a per-hit run would from when it was sent: told at once, once that
// bound is over, that the lock is busy.
TEST_F(Responder, ARequestSentAheadOfAnAnswerWaitsNoLongerThanTheBoundFromItsSending) {
  SetUpCounter("41");
  OneSocketResponder responder;
  int held = HoldCounterLock();
  ASSERT_GE(held, 0);
  int fd = Connect();
  ASSERT_TRUE(SendAll(fd, Get(1, "GET", true)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(SendAll(fd, Get(2, "GET", true)));
  const std::string got = ReadAnswer(fd, 2, 20);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - sent);
  close(fd);
  close(held);
  EXPECT_EQ(AnswerOf(got, 1).stdout_text, kFragmentHeaders + kOpenFailed);
  EXPECT_EQ(AnswerOf(got, 2).stdout_text, kFragmentHeaders + kOpenFailed);
  EXPECT_LE(waited.count(), 5700) << "told the lock was busy after " << waited.count() << " ms";
  EXPECT_EQ(ShownBy(Ask()), 41);
  responder.Stop();
}

// The loop's round that blocks comes only after what came during the last
// count has been read: a request sent while it would block, soon after an
// answer, is not taken as one that came during that count, which would cut
// its wait for a held lock short by as much as it came later.
TEST_F(Responder, ARequestSentSoonAfterAnAnswerWaitsTheWholeBoundForAHeldLock) {
  SetUpCounter("41");
  OneSocketResponder responder;
  EXPECT_EQ(ShownBy(Ask()), 41);
  const auto answered = std::chrono::steady_clock::now();
  int held = HoldCounterLock();
  ASSERT_GE(held, 0);
  std::this_thread::sleep_until(answered + std::chrono::milliseconds(900));
  int fd = Connect();
  ASSERT_GE(fd, 0);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(SendAll(fd, Get(1, "GET")));
  fcgi_stream::Answer answer = AnswerOf(ReadAnswer(fd, 1, 20));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - sent);
  close(fd);
  close(held);
  EXPECT_EQ(answer.stdout_text, kFragmentHeaders + kOpenFailed);
  // The bound is the lock's 5 s; a slice of the wait (a tenth of a second)
  // and the loop's rounds may end it that much sooner, never more.
  EXPECT_GE(waited.count(), 4800) << "told the lock was busy after " << waited.count() << " ms";
  EXPECT_LE(waited.count(), 5700);
  responder.Stop();
}

// Every batch may fail quickly (here the counter file is closed to the
// responder, as its owner, the web server's account, may make it): the log,
// which is root's, gets a few lines in each 10 s, and a count of the rest.
TEST_F(Responder, FailingBatchesCannotFillTheLog) {
  SetUpCounter("1");
  ASSERT_EQ(chmod(kCounter.c_str(), 0), 0);
  OneSocketResponder responder;
  constexpr int kAsked = 200;
  for (int i = 0; i < kAsked; ++i) {
    fcgi_stream::Answer answer = Ask();
    ASSERT_TRUE(answer.ended);
    ASSERT_EQ(answer.stdout_text, kFragmentHeaders + kOpenFailed);
  }
  RunResult stopped = responder.Stop();
  EXPECT_TRUE(AllFailureLines(stopped.err)) << stopped.err;
  // Each batch (one request each, asked one after another) is either a
  // line of its own or counted in a "held back" line, which the last held
  // line follows.
  std::istringstream lines(stopped.err);
  std::string line;
  long said = 0;
  long held = 0;
  while (std::getline(lines, line)) {
    if (line.compare(0, kHeldBack.size(), kHeldBack) != 0) {
      ++said;
      continue;
    }
    held += std::stol(line.substr(kHeldBack.size()));
    std::getline(lines, line);
  }
  EXPECT_EQ(said + held, kAsked) << stopped.err;
  EXPECT_LE(said, 5 * 2) << "more than five lines a worker in 10 s";
}

}  // namespace
