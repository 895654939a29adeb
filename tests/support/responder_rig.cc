#include "responder_rig.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "accounts.h"
#include "files.h"
#include "markup.h"

namespace responder_rig {

namespace fs = std::filesystem;
using testing_support::Account;
using testing_support::AccountFile;
using testing_support::AddToAccountFile;
using testing_support::Child;
using testing_support::RunningAsRoot;
using testing_support::RunOptions;
using testing_support::RunResult;

namespace {

// The suite runs in a mount namespace of its own, where the account files
// that the accounts below are added to are copies: entered at the start,
// before any thread starts.
[[maybe_unused]] const bool kPrivateAccountFiles = testing_support::PrivateAccountFiles();

std::string Staged(const char* built) {
  return testing_support::StageForAnyAccount(built,
                                             std::string(RESPONDER_COUNTER_DIRECTORY) + "-bin")
      .string();
}

// A number that neither an account nor a group has.
uint32_t FreeNumber() {
  uint32_t number = 4260;
  while (getpwuid(number) != nullptr || getgrgid(number) != nullptr) ++number;
  return number;
}

// The group `name`, the machine's where it has one, else added to the
// private copy of the group file; nullopt where neither.
std::optional<gid_t> GroupNamed(const std::string& name) {
  if (const group* found = getgrnam(name.c_str())) return found->gr_gid;
  if (!AddToAccountFile(AccountFile::kGroup, name + ":x:" + std::to_string(FreeNumber()) + ":\n")) {
    return std::nullopt;
  }
  const group* added = getgrnam(name.c_str());
  return added == nullptr ? std::nullopt : std::optional<gid_t>(added->gr_gid);
}

// The account `name` as a system account without a home or a shell, in
// the group `name`, each the machine's where it has one, else added to the
// private copies; nullopt where neither. It runs in that group, as a
// service's Group= or nginx's `user` puts it.
std::optional<Account> AccountNamed(const std::string& name) {
  const std::optional<gid_t> gid = GroupNamed(name);
  if (!gid) return std::nullopt;
  if (const passwd* found = getpwnam(name.c_str())) return Account{found->pw_uid, *gid};
  if (!AddToAccountFile(AccountFile::kPasswd, name + ":x:" + std::to_string(FreeNumber()) + ":" +
                                                  std::to_string(*gid) +
                                                  "::/nonexistent:/usr/sbin/nologin\n")) {
    return std::nullopt;
  }
  const passwd* added = getpwnam(name.c_str());
  return added == nullptr ? std::nullopt : std::optional<Account>(Account{added->pw_uid, *gid});
}

// Looks up the accounts of a run as root, and adds what the machine lacks.
Accounts MakeAccounts() {
  Accounts accounts;
  accounts.why_not_ours = "needs root to take on other accounts";
  if (!RunningAsRoot()) return accounts;
  const char* const kNoCopies =
      "which could not be added to copies of the account files (in a mount namespace of the "
      "test's own)";
  const std::optional<Account> web_server = AccountNamed("www-data");
  const std::optional<Account> responder = AccountNamed("hit-counter-fcgi");
  if (!web_server || !responder) {
    accounts.why_not_the_packages =
        std::string("needs the accounts www-data and hit-counter-fcgi, ") + kNoCopies;
    return accounts;
  }
  accounts.web_server = *web_server;
  accounts.responder = *responder;
  accounts.responder.groups = {web_server->gid};
  accounts.responder_group = responder->gid;
  accounts.second_server = AccountNamed("hit-counter-test-caddy");
  accounts.third = AccountNamed("hit-counter-test-other");
  if (!accounts.second_server || !accounts.third) {
    accounts.second_server = accounts.third = std::nullopt;
    accounts.why_not_ours =
        std::string("needs accounts of the test's own in the group hit-counter-fcgi, ") + kNoCopies;
    return accounts;
  }
  accounts.second_server->groups = accounts.third->groups = {responder->gid};
  accounts.why_not_ours = "";
  return accounts;
}

}  // namespace

const std::string& ResponderProgram() {
  static const std::string program = Staged(RESPONDER_PROGRAM);
  return program;
}

const std::string& FaultsLibrary() {
  static const std::string library = Staged(FAULTS_LIBRARY);
  return library;
}

const Accounts& TheAccounts() {
  static const Accounts accounts = MakeAccounts();
  return accounts;
}

const std::string& WhyNoSecondServer() { return TheAccounts().why_not_ours; }

void PackageAccountsTest::SetUp() {
  const std::string& why = TheAccounts().why_not_the_packages;
  if (!why.empty()) GTEST_SKIP() << why;
}

RunOptions AsResponder(RunOptions options) {
  options.unprivileged = true;
  options.account = TheAccounts().responder;
  return options;
}

void GiveToWebServer(const fs::path& path) {
  if (RunningAsRoot()) {
    const Account& web_server = TheAccounts().web_server;
    ASSERT_EQ(chown(path.c_str(), web_server.uid, web_server.gid), 0);
  }
  ASSERT_EQ(chmod(path.c_str(), 0660), 0);
}

void SetUpCounter(const std::string& count) {
  fs::remove_all(kDirectory);
  fs::create_directories(kDirectory);
  testing_support::WriteFile(kCounter, count);
  testing_support::WriteFile(kLock, "");
  GiveToWebServer(kCounter);
  GiveToWebServer(kLock);
  if (RunningAsRoot()) {
    ASSERT_EQ(chown(kDirectory.c_str(), 0, TheAccounts().web_server.gid), 0);
    ASSERT_EQ(chmod(kDirectory.c_str(), 0750), 0);
  }
}

namespace {

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

}  // namespace

int Listen(const std::string& path) {
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = AddressOf(path);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 1024) != 0) {
    ADD_FAILURE() << "cannot listen on " << path << ": " << strerror(errno);
  }
  return fd;
}

void GiveSocket(const std::string& path, gid_t group, mode_t mode) {
  if (!RunningAsRoot()) return;
  if (chown(path.c_str(), TheAccounts().web_server.uid, group) != 0 ||
      chmod(path.c_str(), mode) != 0) {
    ADD_FAILURE() << "cannot give " << path << " its owner and mode: " << strerror(errno);
  }
}

OneSocketResponder::OneSocketResponder(RunOptions options) {
  listener_ = Listen(kSocket);
  GiveSocket(kSocket, TheAccounts().web_server.gid, 0600);
  options = AsResponder(options);
  options.stdin_fd = listener_;
  child_ = std::make_unique<Child>(std::vector<std::string>{ResponderProgram()}, options);
  child_->Release();
}

OneSocketResponder::~OneSocketResponder() {
  if (child_) Stop(SIGKILL);
  close(listener_);
  unlink(kSocket.c_str());
}

RunResult OneSocketResponder::Stop(int signal) {
  child_->Kill(signal);
  RunResult result = child_->Finish();
  child_.reset();
  return result;
}

int Connect(const std::string& path, int flags) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  const sockaddr_un address = AddressOf(path);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadAnswer(int fd, int id, int seconds) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!fcgi_stream::AnswerOf(got, id).ended) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    // Room for a whole record of an image answer (up to 64 KiB), so that
    // its answer of several comes in a few reads.
    char buffer[65536];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

fcgi_stream::Answer Ask(const std::string& request, int seconds) {
  // The responder may still be starting: the socket takes the connection
  // at once all the same, and the request waits in it.
  int fd = Connect();
  if (fd < 0) return {};
  fcgi_stream::Answer answer;
  if (SendAll(fd, request)) answer = fcgi_stream::AnswerOf(ReadAnswer(fd, 1, seconds));
  close(fd);
  return answer;
}

long long ShownBy(const fcgi_stream::Answer& answer) {
  const std::string& out = answer.stdout_text;
  if (out.compare(0, kFragmentHeaders.size(), kFragmentHeaders) != 0) return -1;
  return testing_support::ShownNumber(out.substr(kFragmentHeaders.size())).value_or(-1);
}

namespace {

const std::string& PerHitProgram() {
  static const std::string program = Staged(PER_HIT_PROGRAM);
  return program;
}

// Options for a per-hit run as a web server makes one (an SSI exec, a CGI
// script): as www-data.
RunOptions AsWebServer() {
  RunOptions options;
  options.unprivileged = true;
  options.account = TheAccounts().web_server;
  return options;
}

// The numbers that `runs` per-hit runs, started together as the web
// server's account, showed; a failed run fails the current test.
std::vector<long long> PerHitRunsTogether(int runs) {
  std::vector<std::unique_ptr<Child>> started;
  const RunOptions as_web_server = AsWebServer();
  for (int i = 0; i < runs; ++i) {
    started.push_back(
        std::make_unique<Child>(std::vector<std::string>{PerHitProgram()}, as_web_server));
    started.back()->Release();
  }
  std::vector<long long> shown;
  for (auto& run : started) {
    RunResult r = run->Finish();
    auto number = testing_support::ShownNumber(r.out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(number.has_value()) << r.out << r.err;
    if (number) shown.push_back(*number);
  }
  return shown;
}

}  // namespace

void ExpectEachHitCountedOnce(long long first, int askers, int each, int runs,
                              const std::function<long long(int, int)>& ask) {
  PerHitProgram();  // staged before the first request
  std::vector<long long> shown;
  std::mutex shown_mutex;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < askers; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < each; ++k) {
        const long long number = ask(i, k);
        if (number < 0) {
          ++bad;
          continue;
        }
        std::lock_guard<std::mutex> hold(shown_mutex);
        shown.push_back(number);
      }
    });
  }
  const std::vector<long long> by_runs = PerHitRunsTogether(runs);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
  shown.insert(shown.end(), by_runs.begin(), by_runs.end());
  std::sort(shown.begin(), shown.end());
  const long long total = askers * each + runs;
  ASSERT_EQ(shown.size(), static_cast<size_t>(total));
  for (long long k = 0; k < total; ++k) ASSERT_EQ(shown[static_cast<size_t>(k)], first + k);
  EXPECT_EQ(testing_support::ReadFile(kCounter), std::to_string(first + total));
}

}  // namespace responder_rig
