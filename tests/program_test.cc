// The programs themselves, run as a web server runs them: the native build
// and, under Wine, the 32-bit Windows build, against the same tables of cases.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "files.h"
#include "loop_mount.h"
#include "markup.h"
#include "process.h"
#include "svg_check.h"
#include "targets.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// The suite runs in a mount namespace of its own, where the account files
// that its cases add accounts and groups to are copies: entered before
// anything else, so that every mount a case makes stays in it too.
[[maybe_unused]] const bool kPrivateAccountFiles = PrivateAccountFiles();

std::string ParamName(const ::testing::TestParamInfo<TargetKind>& p) { return KindName(p.param); }

class ProgramTest : public ::testing::TestWithParam<TargetKind> {
 protected:
  void SetUp() override {
    target_ = TargetOf(GetParam());
    ASSERT_FALSE(HasFailure());
    ResetTarget(target_);
  }

  Target target_;
};

struct TableCase {
  const char* what;
  std::optional<std::string> before;  // nullopt: no counter file
  std::vector<std::string> shown;     // picture names, in order
  std::string after;
};

const TableCase kTable[] = {
    {"no file yet", std::nullopt, {"1"}, "2"},
    {"empty file", "", {"1"}, "2"},
    {"plain count", "41", {"4", "1"}, "42"},
    {"leading zeros stay", "007", {"0", "0", "7"}, "8"},
    {"white space around", " 42\r\n", {"%20", "4", "2", "%0D", "%0A"}, "43"},
    {"plus sign", "+5", {"%2B", "5"}, "6"},
    {"negative", "-12", {"-", "1", "2"}, "-11"},
    {"not a number", "abc", {"a", "b", "c"}, "1"},
    {"lone minus", "-", {"-"}, "1"},
    {"zero byte first", std::string("\0", 1), {}, "1"},
    {"zero byte inside",
     std::string("4\0"
                 "5",
                 3),
     {"4"},
     "5"},
    {"top of the range wraps",
     "2147483647",
     {"2", "1", "4", "7", "4", "8", "3", "6", "4", "7"},
     "-2147483648"},
    {"bottom of the range",
     "-2147483648",
     {"-", "2", "1", "4", "7", "4", "8", "3", "6", "4", "8"},
     "-2147483647"},
    {"more digits than the window",
     "123456789012",
     {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "1"},
     "-2147483648"},
    {"markup bytes are escaped", "<\">&'", {"%3C", "%22", "%3E", "%26", "%27"}, "1"},
    {"a percent sign is escaped, a dot is not", "7%.5", {"7", "%25", ".", "5"}, "8"},
    {"window then junk",
     "12\nfoo bar baz qux",
     {"1", "2", "%0A", "f", "o", "o", "%20", "b", "a", "r", "%20"},
     "13"},
    {"high bytes", "9\xFF\x80", {"9", "%FF", "%80"}, "10"},
};

TEST_P(ProgramTest, CounterFileTable) {
  for (const TableCase& c : kTable) {
    SCOPED_TRACE(c.what);
    ResetTarget(target_);
    struct stat before = {};
    if (c.before) {
      WriteFile(target_.counter_file(), *c.before);
      ASSERT_EQ(stat(target_.counter_file().c_str(), &before), 0);
    }
    RunResult r = target_.Hit();
    EXPECT_EQ(r.out, Elements(c.shown));
    EXPECT_EQ(r.status, 0);
    if (target_.native()) {
      EXPECT_EQ(r.err, "") << "a run that counted complains";
    }
    EXPECT_EQ(ReadFile(target_.counter_file()), c.after);
    EXPECT_FALSE(fs::exists(target_.temp_file()));
    // The directory may be written, so the count goes into a new file that
    // replaces the old one whole (a file rewritten in place could be left
    // half-written by a crash where the disk does not write a sector whole).
    struct stat after = {};
    ASSERT_EQ(stat(target_.counter_file().c_str(), &after), 0);
    if (c.before) {
      EXPECT_NE(after.st_ino, before.st_ino) << "rewritten in place, not replaced";
    }
    if (target_.native()) {
      struct stat lock = {};
      ASSERT_EQ(stat((target_.directory / "Counter.Txt.lock").c_str(), &lock), 0);
      EXPECT_EQ(lock.st_mode & 07, 0u) << "other accounts may open the lock file and hold it";
    }
  }
}

TEST_P(ProgramTest, EachRunShowsTheNextNumberAndIgnoresArguments) {
  EXPECT_EQ(target_.Hit().out, ElementsOf("1"));
  EXPECT_EQ(target_.Hit({}, {"--help"}).out, ElementsOf("2"));
  EXPECT_EQ(target_.Hit({}, {"x", "y z", "-3"}).out, ElementsOf("3"));
  EXPECT_EQ(ReadFile(target_.counter_file()), "4");
}

// A file size limit, as a full disk but for this run alone, and with SIGXFSZ
// left as the web server left it: the run must see to it and fail cleanly.
TEST_P(ProgramTest, SizeLimitKeepsTheOldCount) {
  WriteFile(target_.counter_file(), "41");
  RunOptions limited;
  limited.file_size_limit = 0;
  RunResult r = target_.Hit(limited);
  EXPECT_EQ(r.signal, 0) << "the run was killed by a signal";
  EXPECT_EQ(r.out, ElementsOf("41") + kWriteFailed);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(IsErrorLine(target_, r.err)) << r.err;
  EXPECT_EQ(ReadFile(target_.counter_file()), "41");
  EXPECT_FALSE(fs::exists(target_.temp_file()));
  // Once there is room again, counting goes on from the same number.
  EXPECT_EQ(target_.Hit().out, ElementsOf("41"));
  EXPECT_EQ(ReadFile(target_.counter_file()), "42");
}

// Many runs let go at once: each must see its own number, and none be lost.
TEST_P(ProgramTest, ConcurrentRunsCountEveryHit) {
  const int runs = target_.native() ? 64 : 16;
  const long long start = 1000;
  WriteFile(target_.counter_file(), std::to_string(start));
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < runs; ++i) {
    children.push_back(std::make_unique<Child>(target_.command, target_.Options()));
  }
  for (auto& child : children) child->Release();
  std::set<long long> shown;
  for (auto& child : children) {
    RunResult r = child->Finish();
    EXPECT_EQ(r.status, 0) << r.out;
    std::optional<long long> value = ShownNumber(r.out);
    ASSERT_TRUE(value) << r.out;
    shown.insert(*value);
  }
  EXPECT_EQ(shown.size(), static_cast<size_t>(runs)) << "two runs showed the same number";
  EXPECT_EQ(*shown.begin(), start);
  EXPECT_EQ(*shown.rbegin(), start + runs - 1);
  EXPECT_EQ(ReadFile(target_.counter_file()), std::to_string(start + runs));
}

// Another process holds the lock and does not let go: every run must give up
// within the lock's bound, say so, and leave the count; once the holder is
// gone, counting goes on exactly. Natively the holder is flock(1) run by
// another account, as any local account could; under Wine a Windows program
// that holds the named mutex.
TEST_P(ProgramTest, ALockHeldElsewhereNeverHangsARun) {
  WriteFile(target_.counter_file(), "41");
  std::vector<std::string> holder_command;
  RunOptions holder_options = target_.Options();
  if (target_.native()) {
    holder_command = {SearchPath("flock"),        "--exclusive", "--no-fork",
                      target_.directory.string(), "sleep",       "600"};
    holder_options.unprivileged = true;
  } else {
    holder_command = {target_.command[0], HOLD_LOCK_PROGRAM};
  }
  ASSERT_FALSE(holder_command[0].empty());
  Child holder(holder_command, holder_options);
  holder.Release();
  // Until the lock is surely held: a run that fails says so.
  bool held = false;
  for (int i = 0; i < 100 && !held; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held = target_.native() ? testing_support::Run({SearchPath("flock"), "--nonblock",
                                                    target_.directory.string(), "true"})
                                      .status != 0
                            : fs::exists(target_.directory / "hold-lock.ready");
  }
  ASSERT_TRUE(held) << "the holder never took the lock";

  // Natively, also with SIGALRM as a parent may hand it on: the bound must
  // not rest on any signal the run inherits.
  using Alarm = RunOptions::Alarm;
  std::vector<Alarm> inherited = {Alarm::kDefault, Alarm::kDefault};
  if (target_.native()) {
    inherited = {Alarm::kDefault, Alarm::kBlocked, Alarm::kIgnored, Alarm::kPending,
                 Alarm::kTimerIgnored};
  }
  for (size_t i = 0; i < inherited.size() + 2; ++i) {
    // Last, natively: a timer slack of 4 s, which each pause of the wait
    // could otherwise overrun by (on a quiet machine, where no other timer
    // wakes the run sooner): set by the run's parent after its fork, and set
    // in a parent before it, which makes it the run's default slack too.
    const bool slack = i >= inherited.size();
    if (slack && !target_.native()) break;
    const Alarm alarm = slack ? Alarm::kDefault : inherited[i];
    SCOPED_TRACE("SIGALRM inherited as case " + std::to_string(static_cast<int>(alarm)) +
                 (slack ? ", with a timer slack of 4 s" : "") +
                 (i == inherited.size() + 1 ? " from before the fork" : ""));
    RunOptions bounded;
    bounded.time_limit_ms = 30000;
    bounded.alarm = alarm;
    if (slack) bounded.timer_slack_ns = 4000000000UL;
    bounded.slack_from_parent = i == inherited.size() + 1;
    Child run(target_.command, target_.Options(bounded));
    run.Release();
    if (slack) {
      // The slack the run waits with, a second into its wait: on a busy
      // machine other timers wake its pauses early, so that its time alone
      // would not tell a slack left as it came.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const std::optional<std::string> waiting =
          ReadFile("/proc/" + std::to_string(run.pid()) + "/timerslack_ns");
      ASSERT_TRUE(waiting.has_value()) << "the run's timer slack cannot be read";
      EXPECT_LT(std::stoull(*waiting), 1000000ULL) << "the run waits with the slack it inherited";
    }
    RunResult r = run.Finish();
    EXPECT_FALSE(r.timed_out) << "a run waited for the lock without end";
    EXPECT_LT(r.seconds, 5.0 + 3.0) << "a run waited far past the lock's bound";
    EXPECT_GT(r.seconds, 4.0) << "a run gave up long before the lock's bound";
    EXPECT_EQ(r.out, kOpenFailed);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(IsErrorLine(target_, r.err)) << r.err;
    EXPECT_NE(r.err.find("locked by another process"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(target_.counter_file()), "41");
  }
  holder.Kill(SIGKILL);
  holder.Finish();
  fs::remove(target_.directory / "hold-lock.ready");

  // Under Wine also: the lock's name taken by an object that is no mutex.
  // The run fails at once, and its line names the mutex, not the counter
  // file, which is not the trouble.
  if (!target_.native()) {
    Child squatter({target_.command[0], HOLD_LOCK_PROGRAM, "squat"}, target_.Options());
    squatter.Release();
    for (int i = 0; i < 100 && !fs::exists(target_.directory / "hold-lock.ready"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(fs::exists(target_.directory / "hold-lock.ready")) << "the name was never taken";
    RunResult r = target_.Hit();
    EXPECT_EQ(r.out, kOpenFailed);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(IsErrorLine(target_, r.err, "Global\\hit-counter:C:/Counter.Txt")) << r.err;
    EXPECT_LT(r.seconds, 4.0) << "a name that is no mutex was waited for";
    EXPECT_EQ(ReadFile(target_.counter_file()), "41");
    squatter.Kill(SIGKILL);
    squatter.Finish();
    fs::remove(target_.directory / "hold-lock.ready");
  }
  EXPECT_EQ(target_.Hit().out, ElementsOf("41"));
  EXPECT_EQ(target_.Hit().out, ElementsOf("42"));
  EXPECT_EQ(ReadFile(target_.counter_file()), "43");
}

// The CGI form: a header block that forbids caching, then exactly what
// hit-counter writes, failures included; a HEAD request counts no hit.
TEST_P(ProgramTest, TheCgiFormAnswersWithHeadersAndTheSameFragment) {
  const Target cgi = CgiTargetOf(GetParam());
  const std::string headers =
      "Content-Type: text/html\r\n"
      "Cache-Control: no-store, no-cache, must-revalidate, max-age=0\r\n"
      "Pragma: no-cache\r\n"
      "Expires: 0\r\n"
      "\r\n";
  auto request = [](const char* method) {
    RunOptions options;
    options.environment = {std::string("REQUEST_METHOD=") + method, "GATEWAY_INTERFACE=CGI/1.1",
                           "SERVER_PROTOCOL=HTTP/1.1", "SCRIPT_NAME=/count"};
    return options;
  };
  WriteFile(cgi.counter_file(), "41");
  RunResult get = cgi.Hit(request("GET"));
  EXPECT_EQ(get.out, headers + ElementsOf("41"));
  EXPECT_EQ(get.status, 0);
  EXPECT_EQ(ReadFile(cgi.counter_file()), "42");
  RunResult head = cgi.Hit(request("HEAD"));
  EXPECT_EQ(head.out, headers);
  EXPECT_EQ(head.status, 0);
  EXPECT_EQ(ReadFile(cgi.counter_file()), "42") << "a HEAD request counted a hit";
  EXPECT_EQ(cgi.Hit(request("POST")).out, headers + ElementsOf("42"));

  // Something that is no counter file at the counter path: the message, in
  // the body, after the headers, and the cause in the error log.
  // Natively the cause also goes to the system log, a datagram socket that
  // the test listens on in the log's place.
  fs::remove(cgi.counter_file());
  fs::create_directory(cgi.counter_file());
  int log = -1;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (cgi.native()) {
    fs::remove(NATIVE_SYSTEM_LOG);
    log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::strncpy(address.sun_path, NATIVE_SYSTEM_LOG, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(log, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  RunResult failed = cgi.Hit(request("GET"));
  EXPECT_EQ(failed.out, headers + kOpenFailed);
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("hit-counter-cgi: "), std::string::npos) << failed.err;
  if (cgi.native()) {
    char line[1024];
    ssize_t n = recv(log, line, sizeof line, MSG_DONTWAIT);
    ASSERT_GT(n, 0) << "nothing reached the system log";
    std::string sent(line, static_cast<size_t>(n));
    EXPECT_EQ("<11>" + failed.err.substr(0, failed.err.size() - 1), sent);

    // A log that takes nothing more (its reader stuck, its queue full): the
    // line is dropped, and the page is answered all the same, at once.
    const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int queued = 0;
    while (sendto(sender, "x", 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) == 1) {
      ++queued;
    }
    close(sender);
    ASSERT_GT(queued, 0) << "the log's queue could not be filled";
    RunOptions bounded = request("GET");
    bounded.time_limit_ms = 10000;
    RunResult full = cgi.Hit(bounded);
    EXPECT_FALSE(full.timed_out) << "the run waited for a full system log";
    EXPECT_LT(full.seconds, 3.0);
    EXPECT_EQ(full.out, headers + kOpenFailed);
    close(log);
    fs::remove(NATIVE_SYSTEM_LOG);
  }
  fs::remove(cgi.counter_file());
}

// The picture folder that the target's CGI form reads: the native test
// build's own; the Windows program's fixed one, IIS's site folder on drive C.
fs::path PicturesOf(const Target& target) {
  return target.native() ? fs::path(NATIVE_PICTURES)
                         : target.directory / "inetpub" / "wwwroot" / "Images" / "Count-GIFs";
}

// A set of digit pictures: "0" to "9" and "-", each of a size of its own
// (`base` wide and taller for each digit), in `directory`, made anew.
std::map<std::string, std::string> MakePictures(const fs::path& directory, int base = 10) {
  fs::remove_all(directory);
  fs::create_directories(directory);
  fs::permissions(directory, fs::perms::all);
  std::map<std::string, std::string> files;
  const std::string names = "0123456789-";
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string name(1, names[i]);
    files[name] = FakeGif(base + static_cast<int>(i), 30 + static_cast<int>(i),
                          "picture " + name + " of " + std::to_string(base));
    WriteFile(directory / (name + ".Gif"), files[name]);
  }
  return files;
}

RunOptions ImageRequest(const char* method = "GET") {
  RunOptions options;
  options.environment = {std::string("REQUEST_METHOD=") + method, "GATEWAY_INTERFACE=CGI/1.1",
                         "SERVER_PROTOCOL=HTTP/1.1", std::string("SCRIPT_NAME=") + kImagePath};
  return options;
}

// Whether `svg` is the row of `text`'s pictures out of `files`: an image of
// each byte's file, and for a byte with none the placeholder, as large as
// the 0 picture.
void ExpectRow(const ParsedSvg& svg, const std::string& text,
               const std::map<std::string, std::string>& files) {
  EXPECT_EQ(svg.title, text);
  ASSERT_EQ(svg.cells.size(), text.size());
  long long x = 0, tallest = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    SCOPED_TRACE(i);
    const SvgCell& cell = svg.cells[i];
    auto file = files.find(std::string(1, text[i]));
    EXPECT_EQ(cell.image, file != files.end());
    if (file != files.end()) {
      EXPECT_EQ(cell.bytes, file->second);
    }
    const std::string& shape = file != files.end() ? file->second : files.at("0");
    EXPECT_EQ(cell.x, x);
    EXPECT_EQ(cell.width, static_cast<unsigned char>(shape[6]));
    EXPECT_EQ(cell.height, static_cast<unsigned char>(shape[8]));
    x += cell.width;
    tallest = std::max(tallest, cell.height);
  }
  EXPECT_EQ(svg.width, x);
  EXPECT_EQ(svg.height, tallest);
}

// The CGI form run as /hit-counter.svg: the image headers, then one picture
// of the row, each digit's file embedded; a byte with no picture gets the
// placeholder; HEAD counts nothing; a failing hit and a picture that cannot
// be read each get the failure picture, their cause in the error log; a
// switch of the pictures is seen by the next request.
TEST_P(ProgramTest, TheCgiFormAnswersImageRequestsWithTheSvg) {
  const Target cgi = CgiTargetOf(GetParam());
  const fs::path pictures = PicturesOf(cgi);
  const std::map<std::string, std::string> files = MakePictures(pictures);
  WriteFile(cgi.counter_file(), "41");
  RunResult get = cgi.Hit(ImageRequest());
  EXPECT_EQ(get.status, 0) << get.err;
  if (auto svg = ImageOf(get.out)) ExpectRow(*svg, "41", files);
  EXPECT_EQ(ReadFile(cgi.counter_file()), "42");

  RunResult head = cgi.Hit(ImageRequest("HEAD"));
  EXPECT_EQ(head.out, kImageHeaders);
  EXPECT_EQ(ReadFile(cgi.counter_file()), "42") << "a HEAD request counted a hit";

  // Bytes that name no picture file (a letter without one, a line end).
  WriteFile(cgi.counter_file(), "7x\n");
  if (auto svg = ImageOf(cgi.Hit(ImageRequest()).out)) ExpectRow(*svg, "7x?", files);
  EXPECT_EQ(ReadFile(cgi.counter_file()), "8");

  // Another style, put in place of the first, is what the next hit shows.
  const std::map<std::string, std::string> other = MakePictures(pictures, 20);
  if (auto svg = ImageOf(cgi.Hit(ImageRequest()).out)) ExpectRow(*svg, "8", other);

  struct Failure {
    const char* what;
    std::function<void()> set_up;
    const char* message;
    std::string logged;  // what the error line says after the program's name
    bool counted;
    bool native_only = false;  // run as "nobody", whom file rights bind
  };
  const std::string four = (pictures / "4.Gif").string();
  const std::string four_named =
      cgi.native() ? four : "C:\\inetpub\\wwwroot\\Images\\Count-GIFs\\4.Gif";
  const std::string folder_named =
      cgi.native() ? pictures.string() : "C:\\inetpub\\wwwroot\\Images\\Count-GIFs";
  const Failure failures[] = {
      {"a picture that is no GIF", [&] { WriteFile(four, "<svg/>"); }, kPictureFailed,
       four_named + ": not a GIF picture", true},
      {"a picture past the size taken",
       [&] { WriteFile(four, FakeGif(4, 4, std::string(16 * 1024, 'x'))); }, kPictureFailed,
       four_named + ": larger than the program takes", true},
      {"a folder at a picture's name",
       [&] {
         fs::remove(four);
         fs::create_directory(four);
       },
       kPictureFailed, four_named + ": ", true},
      {"no pictures' folder", [&] { fs::remove_all(pictures); }, kPictureFailed,
       folder_named + ": ", true},
      {"a file at the pictures' folder's name",
       [&] {
         fs::remove_all(pictures);
         WriteFile(pictures, "");
       },
       kPictureFailed, folder_named + ": ", true},
      {"no counter file but a folder", [&] { fs::create_directory(cgi.counter_file()); },
       kOpenFailed, "", false},
      {"a picture that the account may not read", [&] { fs::permissions(four, fs::perms::none); },
       kPictureFailed, four_named + ": " + strerror(EACCES), true, true},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.what);
    if (f.native_only && !(cgi.native() && RunningAsRoot())) continue;
    MakePictures(pictures);
    fs::remove_all(cgi.counter_file());
    WriteFile(cgi.counter_file(), "43");
    fs::permissions(cgi.counter_file(), kReadWrite);
    if (!f.counted) fs::remove(cgi.counter_file());
    f.set_up();
    RunOptions options = ImageRequest();
    options.unprivileged = f.native_only;
    RunResult failed = cgi.Hit(options);
    EXPECT_EQ(failed.status, 1);
    if (auto svg = ImageOf(failed.out)) {
      EXPECT_EQ(svg->text, f.message);
      EXPECT_TRUE(svg->cells.empty());
    }
    const std::string line = "hit-counter-cgi: " + f.logged;
    EXPECT_NE(failed.err.find(line), std::string::npos) << failed.err;
    if (f.counted) {
      EXPECT_EQ(ReadFile(cgi.counter_file()), "44");
    }
    fs::remove_all(cgi.counter_file());
  }
  fs::remove_all(pictures);
}

// Fragment requests, image requests and per-hit runs of the same counter
// file, let go at once: every hit is counted once, each shows its own number.
// A request with a body (a POST), as Apache hands it to the program: the
// body is read before the answer, up to 1 MiB, so the server can write all
// of it and then pass the answer on; a program that ended first made Apache
// drop the whole answer, the hit counted all the same.
TEST(NativeProgram, TheCgiFormReadsARequestsBodyBeforeItsAnswer) {
  const Target cgi = CgiTargetOf(TargetKind::kNative);
  ResetTarget(cgi);
  MakePictures(NATIVE_PICTURES);
  WriteFile(cgi.counter_file(), "5");
  constexpr size_t kBody = 300 * 1024;
  for (const bool image : {true, false}) {
    SCOPED_TRACE(image ? "the image" : "the fragment");
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    RunOptions post = ImageRequest("POST");
    if (!image) post.environment.back() = "SCRIPT_NAME=/hit-counter";
    post.environment.push_back("CONTENT_LENGTH=" + std::to_string(kBody));
    post.stdin_fd = ends[0];
    Child child(cgi.command, cgi.Options(post));
    close(ends[0]);
    child.Release();
    size_t sent = 0;
    const std::string body(kBody, 'b');
    while (sent < body.size()) {
      const ssize_t n = send(ends[1], body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    close(ends[1]);
    RunResult r = child.Finish();
    EXPECT_EQ(sent, kBody) << "the program ended before it read the body";
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(ReadFile(cgi.counter_file()), "7");
  fs::remove_all(NATIVE_PICTURES);
}

TEST(NativeProgram, ImageRequestsCountExactlyAmongTheOthers) {
  const Target hit = TargetOf(TargetKind::kNative);
  const Target cgi = CgiTargetOf(TargetKind::kNative);
  ResetTarget(hit);
  MakePictures(NATIVE_PICTURES);
  WriteFile(hit.counter_file(), "1000");
  constexpr int kEach = 24;
  RunOptions fragment = ImageRequest();
  fragment.environment.back() = "SCRIPT_NAME=/hit-counter";
  std::vector<std::pair<int, std::unique_ptr<Child>>> children;
  for (int i = 0; i < 3 * kEach; ++i) {
    const int kind = i % 3;
    const Target& t = kind == 0 ? hit : cgi;
    children.emplace_back(
        kind, std::make_unique<Child>(t.command, t.Options(kind == 2 ? ImageRequest() : fragment)));
  }
  for (auto& child : children) child.second->Release();
  std::set<long long> shown;
  for (auto& [kind, child] : children) {
    RunResult r = child->Finish();
    EXPECT_EQ(r.status, 0) << r.err;
    std::optional<long long> value;
    if (kind == 2) {
      if (auto svg = ImageOf(r.out)) value = std::stoll(svg->title);
    } else {
      const size_t body = kind == 0 ? 0 : r.out.find("\r\n\r\n") + 4;
      value = ShownNumber(r.out.substr(body));
    }
    ASSERT_TRUE(value) << r.out;
    shown.insert(*value);
  }
  EXPECT_EQ(shown.size(), static_cast<size_t>(3 * kEach)) << "two hits showed the same number";
  EXPECT_EQ(*shown.begin(), 1000);
  EXPECT_EQ(*shown.rbegin(), 1000 + 3 * kEach - 1);
  EXPECT_EQ(ReadFile(hit.counter_file()), std::to_string(1000 + 3 * kEach));
  fs::remove_all(NATIVE_PICTURES);
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramTest, ::testing::ValuesIn(ProgramKinds()), ParamName);

// Failures and odd set-ups made on the file system against the program. File
// rights only bind an unprivileged account, so these runs drop to "nobody"
// when the tests run as root.
RunOptions Unprivileged(int umask = -1, long long file_size_limit = -1) {
  RunOptions options;
  options.unprivileged = true;
  options.umask = umask;
  options.file_size_limit = file_size_limit;
  // Every run must end, whatever is at the counter path: well within this.
  options.time_limit_ms = 15000;
  return options;
}

// A run as the tests' own account: root, where the tests run as root, which
// is what an administrator trying the program by hand is.
RunOptions AsRoot() {
  RunOptions options;
  options.time_limit_ms = 15000;
  return options;
}

constexpr fs::perms kReadOnly =
    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
constexpr fs::perms kWriteOnly =
    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
constexpr fs::perms kStickyDirectory = fs::perms::all | fs::perms::sticky_bit;

// What the counter file's name holds after the run, beyond its bytes.
enum class Afterwards {
  kSameFile,    // the same inode as before: rewritten in place, or untouched
  kReplaced,    // a new inode
  kNotRegular,  // still the FIFO, directory or link to a device that was set up
  kAnyFile,     // not looked at
};

struct FailureCase {
  const char* what;
  bool native_only = false;  // for what cannot be set up under Wine
  std::optional<std::string> before = std::nullopt;
  fs::perms file_mode = kReadWrite;
  fs::perms directory_mode = fs::perms::all;
  // Set-up beyond the file and the directory's mode, made after the mode is
  // set; returns false when this system cannot make it (the case then says so
  // and is left out).
  bool (*prepare)(const Target&) = nullptr;
  RunOptions options = Unprivileged();
  std::string out;
  int status = 0;
  std::optional<std::string> after = std::nullopt;  // nullopt: no file (or, kNotRegular, not read)
  Afterwards afterwards = Afterwards::kAnyFile;
  bool temp_left = false;  // a temporary file that is not the run's to remove stays
  // The file that the error line names, where it is not in the counter
  // file's directory ("-outside/...": beside it, see ErrorFile).
  const char* names = "";
  // The system's reason that the error line ends with, where the case turns
  // on which failure it is.
  const char* reason = "";
};

bool MakeFifo(const Target& t) { return mkfifo(t.counter_file().c_str(), 0666) == 0; }
bool MakeDirectory(const Target& t) { return fs::create_directory(t.counter_file()); }
bool LinkToDevice(const Target& t) {
  fs::create_symlink("/dev/zero", t.counter_file());
  return true;
}
bool RemoveDirectory(const Target& t) { return fs::remove_all(t.directory) > 0; }
// The counter file belongs to root, the run to nobody: a replacement could
// not keep its owner.
bool FileOwnedByRoot(const Target& t) { return chown(t.counter_file().c_str(), 0, 0) == 0; }
// A temporary file that another account left in a sticky directory, which
// the run may not remove; the counter file is the run's own.
bool ForeignTempFile(const Target& t) {
  WriteFile(t.temp_file(), "77");
  const Account nobody = Nobody();
  return chown(t.temp_file().c_str(), 0, 0) == 0 &&
         chown(t.counter_file().c_str(), nobody.uid, nobody.gid) == 0;
}
// A directory at the temporary file's name, which another account made in
// the running account's own sticky directory, open to all: no run can
// remove it (a directory is not unlinked).
bool ForeignDirectoryAtTempName(const Target& t) {
  if (!RunningAsRoot()) return false;
  fs::create_directory(t.temp_file());
  const Account nobody = Nobody();
  return chown(t.directory.c_str(), nobody.uid, nobody.gid) == 0 &&
         chown(t.counter_file().c_str(), nobody.uid, nobody.gid) == 0;
}
// An append-only directory (chattr +a): files can be made there but never
// renamed or removed. The file is the running account's own, so that only
// the directory's flag can keep the run from replacing it. Needs root and a
// file system with inode flags.
bool AppendOnlyDirectory(const Target& t) {
  const Account nobody = Nobody();
  return RunningAsRoot() && chown(t.counter_file().c_str(), nobody.uid, nobody.gid) == 0 &&
         testing_support::Run({SearchPath("chattr"), "+a", t.directory.string()}).status == 0;
}

// Files of root's beside the counter directory, which no run may reach
// through what another account planted, and which must be just as they were
// after every run.
fs::path OutsideOf(const Target& t) { return t.directory.string() + "-outside"; }
fs::path RootOnlyFile(const Target& t) { return OutsideOf(t) / "secret"; }
constexpr char kRootOnlyText[] = "root only";

// The web server's account ("nobody" here) owns the counter directory and
// has planted something at the counter path; the run is root's.
bool PlantedByNobody(const Target& t, const std::function<bool()>& plant) {
  if (!RunningAsRoot()) return false;
  const Account nobody = Nobody();
  fs::create_directory(OutsideOf(t));
  WriteFile(RootOnlyFile(t), kRootOnlyText);
  fs::permissions(RootOnlyFile(t), fs::perms::owner_read | fs::perms::owner_write);
  return chown(t.directory.c_str(), nobody.uid, nobody.gid) == 0 && plant();
}
// A symbolic link of nobody's at the counter path.
bool NobodysLink(const Target& t, const fs::path& to) {
  const Account nobody = Nobody();
  fs::create_symlink(to, t.counter_file());
  return lchown(t.counter_file().c_str(), nobody.uid, nobody.gid) == 0;
}
bool PlantedLinkToRootOnlyFile(const Target& t) {
  return PlantedByNobody(t, [&] { return NobodysLink(t, RootOnlyFile(t)); });
}
bool PlantedDanglingLinkIntoRootsDirectory(const Target& t) {
  return PlantedByNobody(t, [&] { return NobodysLink(t, OutsideOf(t) / "nologin"); });
}
bool PlantedHardLinkToRootOnlyFile(const Target& t) {
  return PlantedByNobody(
      t, [&] { return link(RootOnlyFile(t).c_str(), t.counter_file().c_str()) == 0; });
}
// A sticky directory open to all, as /tmp, but root's: another account may
// put a link in it, which the system itself would not let root follow
// (fs.protected_symlinks).
bool ForeignLinkInRootsStickyDirectory(const Target& t) {
  if (!RunningAsRoot()) return false;
  fs::create_directory(OutsideOf(t));
  WriteFile(RootOnlyFile(t), kRootOnlyText);
  fs::permissions(RootOnlyFile(t), fs::perms::owner_read | fs::perms::owner_write);
  return NobodysLink(t, RootOnlyFile(t));
}

// A sticky directory open to all, as /tmp, and root's: a link in it of a
// third account's (one that is neither the run's nor the directory
// owner's), to a file of the run's own account, which the system itself
// would not let the run follow (fs.protected_symlinks). `owner` owns the
// link. (The run's own link there is followed: LinksAreFollowedAndStay.)
bool LinkInStickyDirectoryOwnedBy(const Target& t, uid_t owner) {
  if (!RunningAsRoot()) return false;
  const Account nobody = Nobody();
  fs::create_directory(OutsideOf(t));
  WriteFile(RootOnlyFile(t), "41");
  fs::permissions(RootOnlyFile(t), fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(RootOnlyFile(t), t.counter_file());
  return chown(RootOnlyFile(t).c_str(), nobody.uid, nobody.gid) == 0 &&
         chmod(OutsideOf(t).c_str(), 0755) == 0 &&
         lchown(t.counter_file().c_str(), owner, owner) == 0;
}
bool ThirdAccountsLinkInStickyDirectory(const Target& t) {
  return LinkInStickyDirectoryOwnedBy(t, 4242);  // no account needs to exist for a link's owner
}

// The counter directory's own name a link of nobody's (in a sticky
// directory, as /tmp), to a directory of root's that holds a root-only file
// by the counter file's name.
bool CounterDirectoryIsNobodysLinkToRootsDirectory(const Target& t) {
  if (!RunningAsRoot()) return false;
  fs::create_directory(OutsideOf(t));
  WriteFile(OutsideOf(t) / "Counter.Txt", kRootOnlyText);
  fs::permissions(OutsideOf(t) / "Counter.Txt", fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(t.directory);
  fs::create_symlink(OutsideOf(t), t.directory);
  const Account nobody = Nobody();
  return lchown(t.directory.c_str(), nobody.uid, nobody.gid) == 0;
}
// A second name, in a directory of root's that others may write, for a file
// that only root may read: the hard link another account could make where
// the system lets it (fs.protected_hardlinks=0).
bool HardLinkToRootOnlyFileInSharedDirectory(const Target& t) {
  if (!RunningAsRoot()) return false;
  fs::create_directory(OutsideOf(t));
  WriteFile(RootOnlyFile(t), kRootOnlyText);
  fs::permissions(RootOnlyFile(t), fs::perms::owner_read | fs::perms::owner_write);
  return link(RootOnlyFile(t).c_str(), t.counter_file().c_str()) == 0;
}
// The counter directory nobody's, but in root's group (as `chown www-data
// DIR` leaves it): taking on its owner with its group would give a run
// rights that the account's own runs never have.
bool NobodysDirectoryInRootsGroup(const Target& t) {
  return RunningAsRoot() && chown(t.directory.c_str(), Nobody().uid, 0) == 0 &&
         chown(t.counter_file().c_str(), Nobody().uid, 0) == 0;
}

// Accounts and groups that no one is in, for the other local accounts of
// the cases below: a file or a directory may belong to any number, whether
// or not an account has it.
constexpr uid_t kThirdAccount = 4242;
constexpr gid_t kSecretGroup = 4244;
constexpr gid_t kAdministratorsGroup = 4245;

// Sets an ACL entry (setfacl -m) where the system has the tool and the file
// system keeps ACLs.
bool SetAcl(const fs::path& path, const std::string& entry) {
  const std::string setfacl = SearchPath("setfacl");
  return !setfacl.empty() &&
         testing_support::Run({setfacl, "-m", entry, path.string()}).status == 0;
}

// The counter directory's name made a link of root's (in /tmp, sticky) to
// `to`, a directory made beside the counter directory: a fixed path that
// leads through steps the case sets up.
bool CounterDirectoryLeadsTo(const Target& t, const fs::path& to) {
  fs::remove_all(t.directory);
  fs::create_symlink(to, t.directory);
  return true;
}

// The web server's own secret, which another account's planted name must
// not bring to the page: a file of nobody's, closed to others, in a
// directory of nobody's closed to others.
constexpr char kAppConfText[] = "DB_PASSWORD=hunter2";
fs::path AppConf(const Target& t) { return OutsideOf(t) / "conf" / "app.conf"; }
bool MakeAppConf(const Target& t) {
  const Account nobody = Nobody();
  fs::create_directories(AppConf(t).parent_path());
  WriteFile(AppConf(t), kAppConfText);
  return chown(AppConf(t).parent_path().c_str(), nobody.uid, nobody.gid) == 0 &&
         chmod(AppConf(t).parent_path().c_str(), 0700) == 0 &&
         chown(AppConf(t).c_str(), nobody.uid, nobody.gid) == 0 &&
         chmod(AppConf(t).c_str(), 0600) == 0;
}

// An ACL that lets another account write the counter directory of root's
// (whose mode reads 0755 but for the ACL's mask), a second name at the
// counter path for a root-only file (made by root here: another account
// could make it where fs.protected_hardlinks is 0, the kernel's own default),
// and a directory at the temporary name, which sends the count in place.
bool AclOnTheCounterDirectoryAndAHardLink(const Target& t) {
  if (!RunningAsRoot()) return false;
  fs::create_directory(OutsideOf(t));
  WriteFile(RootOnlyFile(t), kRootOnlyText);
  fs::permissions(RootOnlyFile(t), fs::perms::owner_read | fs::perms::owner_write);
  if (!SetAcl(t.directory, "u:nobody:rwx")) return false;
  fs::create_directory(t.temp_file());
  return link(RootOnlyFile(t).c_str(), t.counter_file().c_str()) == 0;
}
// In a sticky directory open to all, the web server's own secret linked at
// the counter path by another account (made by root here, as above), and
// that account's file at the temporary name, which the web server's run may
// not remove: it would count in place, into the secret.
bool HardLinkToTheRunsOwnFileInStickyDirectory(const Target& t) {
  if (!RunningAsRoot() || !MakeAppConf(t)) return false;
  WriteFile(t.temp_file(), "");
  return chown(t.temp_file().c_str(), kThirdAccount, kThirdAccount) == 0 &&
         link(AppConf(t).c_str(), t.counter_file().c_str()) == 0;
}
// The counter directory missing from /tmp, and made there by another
// account, with its link at the counter path to the web server's secret.
bool MissingStepMadeByAnotherAccount(const Target& t) {
  struct stat top;
  if (!RunningAsRoot() || !MakeAppConf(t) || stat("/tmp", &top) != 0 ||
      (top.st_mode & 01002) != 01002 || !t.directory.string().starts_with("/tmp/")) {
    return false;
  }
  fs::create_symlink(AppConf(t), t.counter_file());
  return chown(t.directory.c_str(), kThirdAccount, kThirdAccount) == 0 &&
         chmod(t.directory.c_str(), 0755) == 0 &&
         lchown(t.counter_file().c_str(), kThirdAccount, kThirdAccount) == 0;
}
// A set-group-ID directory of root's, open to all and sticky, in which
// nobody made the counter's directory: it took the group of the directory
// (secret), which nobody is not in. Nobody's link there leads to a file of
// that group's.
bool SetGroupIdDirectorysGroupOnNobodysStep(const Target& t) {
  if (!RunningAsRoot()) return false;
  const Account nobody = Nobody();
  const fs::path shared = OutsideOf(t) / "sg";
  const fs::path theirs = shared / "hit";
  fs::create_directories(theirs);
  WriteFile(RootOnlyFile(t), kRootOnlyText);
  fs::create_symlink(RootOnlyFile(t), theirs / "Counter.Txt");
  return chown(shared.c_str(), 0, kSecretGroup) == 0 && chmod(shared.c_str(), 03777) == 0 &&
         chown(theirs.c_str(), nobody.uid, kSecretGroup) == 0 && chmod(theirs.c_str(), 0755) == 0 &&
         lchown((theirs / "Counter.Txt").c_str(), nobody.uid, kSecretGroup) == 0 &&
         chown(RootOnlyFile(t).c_str(), 0, kSecretGroup) == 0 &&
         chmod(RootOnlyFile(t).c_str(), 0660) == 0 && CounterDirectoryLeadsTo(t, theirs);
}
// The counter directory nobody's, with nobody's link to a file that an
// administrators' group may write (and nobody may not): root's run, in that
// group, must leave it behind when it becomes nobody.
bool NobodysLinkToAnAdministratorsFile(const Target& t) {
  if (!RunningAsRoot()) return false;
  const Account nobody = Nobody();
  fs::create_directory(OutsideOf(t));
  WriteFile(RootOnlyFile(t), kRootOnlyText);
  fs::create_symlink(RootOnlyFile(t), t.counter_file());
  return chown(RootOnlyFile(t).c_str(), 0, kAdministratorsGroup) == 0 &&
         chmod(RootOnlyFile(t).c_str(), 0660) == 0 &&
         chown(t.directory.c_str(), nobody.uid, nobody.gid) == 0 &&
         lchown(t.counter_file().c_str(), nobody.uid, nobody.gid) == 0;
}
RunOptions AsRootWithAdministratorsGroup() {
  RunOptions options = AsRoot();
  options.groups = {0, kAdministratorsGroup};
  return options;
}
// A directory of root's that the web server's group may write (root:nogroup
// 0770), and a second name in it for a root-only file.
bool HardLinkInDirectoryAGroupMayWrite(const Target& t) {
  return HardLinkToRootOnlyFileInSharedDirectory(t) &&
         chown(t.directory.c_str(), 0, Nobody().gid) == 0;
}
// On the way to the counter's directory, a directory of root's that anyone
// may write and that is not sticky: anyone may put anything at its names.
bool DirectoryOnTheWayOpenToAll(const Target& t) {
  if (!RunningAsRoot()) return false;
  const fs::path open = OutsideOf(t) / "open";
  fs::create_directories(open / "cnt");
  WriteFile(open / "cnt" / "Counter.Txt", "41");
  return chmod(open.c_str(), 0777) == 0 && CounterDirectoryLeadsTo(t, open / "cnt");
}
// Root's own link at the counter path, into a directory of nobody's that
// holds a root-only file: root's run goes on there as nobody.
bool RootsLinkIntoNobodysDirectory(const Target& t) {
  if (!RunningAsRoot()) return false;
  const fs::path theirs = OutsideOf(t) / "theirs";
  fs::create_directories(theirs);
  WriteFile(theirs / "real", kRootOnlyText);
  fs::permissions(theirs / "real", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(theirs / "real", t.counter_file());
  return chown(theirs.c_str(), Nobody().uid, Nobody().gid) == 0 && chmod(theirs.c_str(), 0755) == 0;
}
// Nobody's link at the counter path, in root's sticky directory open to
// all, as /tmp, to a file not there yet in nobody's own closed directory:
// root's run takes on nobody at the link, and so follows it, as the system
// lets nobody follow it, and makes the file there as nobody.
bool NobodysLinkInStickyDirectoryToItsOwnDirectory(const Target& t) {
  if (!RunningAsRoot()) return false;
  const fs::path theirs = OutsideOf(t) / "theirs";
  fs::create_directories(theirs);
  return chown(theirs.c_str(), Nobody().uid, Nobody().gid) == 0 &&
         chmod(theirs.c_str(), 0700) == 0 && NobodysLink(t, theirs / "Counter.Txt");
}
// Nobody's link at the counter path, in root's own directory that no one
// else may write, into a directory that only root may enter: root's run,
// which takes on nobody at the link, may not go there either.
bool NobodysLinkIntoARootOnlyDirectory(const Target& t) {
  if (!RunningAsRoot()) return false;
  const fs::path closed = OutsideOf(t) / "closed";
  fs::create_directories(closed);
  WriteFile(closed / "Counter.Txt", "41");
  fs::permissions(closed / "Counter.Txt", fs::perms::owner_read | fs::perms::owner_write);
  return chmod(closed.c_str(), 0700) == 0 && NobodysLink(t, closed / "Counter.Txt");
}
// The counter path a link to the running account's own file, in a
// directory of that account's own beside the counter directory: the
// temporary file is made beside the file, named for it.
bool LinkToAFileInAnotherDirectory(const Target& t) {
  const fs::path elsewhere = OutsideOf(t) / "elsewhere";
  fs::create_directories(elsewhere);
  WriteFile(elsewhere / "real", "41");
  fs::create_symlink(elsewhere / "real", t.counter_file());
  return !RunningAsRoot() || (chown(elsewhere.c_str(), Nobody().uid, Nobody().gid) == 0 &&
                              chown((elsewhere / "real").c_str(), Nobody().uid, Nobody().gid) == 0);
}
// A sticky directory open to all, owned by a third account and reached
// through directories that only root may write: the owner's link in it,
// to a file of the run's own there, is followed, as the system follows it.
bool DirectoryOwnersLinkInStickyDirectory(const Target& t) {
  if (!RunningAsRoot()) return false;
  const fs::path share = OutsideOf(t) / "share";
  fs::create_directories(share);
  WriteFile(share / "real", "41");
  fs::create_symlink("real", share / "Counter.Txt");
  return chown(share.c_str(), kThirdAccount, kThirdAccount) == 0 &&
         chmod(share.c_str(), 01777) == 0 &&
         chown((share / "real").c_str(), Nobody().uid, Nobody().gid) == 0 &&
         chmod((share / "real").c_str(), 0600) == 0 &&
         lchown((share / "Counter.Txt").c_str(), kThirdAccount, kThirdAccount) == 0 &&
         CounterDirectoryLeadsTo(t, share);
}
// A link whose target names a directory with C1 control characters in it,
// raw and UTF-8 encoded (CSI, which terminals take for an escape): the
// directory is missing.
bool LinkThroughControlCharacters(const Target& t) {
  fs::create_symlink(OutsideOf(t) /
                         "\x9b"
                         "2J\xc2\x9b"
                         "2J" /
                         "new",
                     t.counter_file());
  return true;
}

// What a directory holds, name by name, for telling that nothing changed.
std::map<std::string, std::optional<std::string>> Contents(const fs::path& directory) {
  std::map<std::string, std::optional<std::string>> contents;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(directory, ignored)) {
    contents[entry.path().filename()] = ReadFile(entry.path());
  }
  return contents;
}
void UndoAppendOnly(const Target& t) {
  if (RunningAsRoot()) testing_support::Run({SearchPath("chattr"), "-a", t.directory.string()});
}

// A group of the web server's alone (no members, nobody's own group's is
// shared with other system accounts on Debian), and a second name for its
// number listing another account (daemon), as `groupadd -o` makes one: the
// system gives that account the group from either name. The counter
// directory nobody's and writable by that group, and daemon's link in it to
// the web server's secret.
constexpr gid_t kWebGroup = 4246;
bool SecondNameForTheDirectorysGroup(const Target& t) {
  const std::string number = std::to_string(kWebGroup);
  if (!RunningAsRoot() || !MakeAppConf(t) ||
      !AddToAccountFile(AccountFile::kGroup,
                        "hc-web:x:" + number + ":\nhc-alias:x:" + number + ":daemon\n")) {
    return false;
  }
  fs::create_symlink(AppConf(t), t.counter_file());
  return chown(t.directory.c_str(), Nobody().uid, kWebGroup) == 0 &&
         chmod(t.directory.c_str(), 0775) == 0 && lchown(t.counter_file().c_str(), 1, 1) == 0;
}
// A group of root's directory whose only member is listed in the shadow
// group file alone (a hand edit, or gpasswd -M, may leave one only there),
// which newgrp lets in: the directory (root:that group 0770) is shared, and
// a second name in it for a root-only file is refused.
constexpr gid_t kShadowListedGroup = 4247;
bool MemberInTheShadowGroupFileAlone(const Target& t) {
  const std::string number = std::to_string(kShadowListedGroup);
  return RunningAsRoot() && HasAccountFile(AccountFile::kShadowGroup) &&
         AddToAccountFile(AccountFile::kGroup, "hc-shadowed:x:" + number + ":\n") &&
         AddToAccountFile(AccountFile::kShadowGroup, "hc-shadowed:!::daemon\n") &&
         HardLinkToRootOnlyFileInSharedDirectory(t) &&
         chown(t.directory.c_str(), 0, kShadowListedGroup) == 0;
}

// In root's sticky directory open to all, a second name at the lock file's
// name for a root-only file (another account's hard link, where
// fs.protected_hardlinks is 0; made by root here): a run would open it for
// writing and lock it, and copy its owner onto the counter file it makes.
bool HardLinkAtTheLockFilesName(const Target& t) {
  if (!RunningAsRoot()) return false;
  fs::create_directory(OutsideOf(t));
  WriteFile(RootOnlyFile(t), kRootOnlyText);
  fs::permissions(RootOnlyFile(t), fs::perms::owner_read | fs::perms::owner_write);
  return link(RootOnlyFile(t).c_str(), (t.directory / "Counter.Txt.lock").c_str()) == 0;
}

std::vector<FailureCase> FailureCases() {
  return {
      {.what = "missing directory: the file cannot be created",
       .native_only = true,  // drive C does not go missing
       .prepare = RemoveDirectory,
       .out = kCreateFailed,
       .status = 1},
      {.what = "directory closed to new files: the file cannot be created",
       .directory_mode = kClosedDirectory,
       .out = kCreateFailed,
       .status = 1},
      {.what = "created but not readable (umask 777)",
       .native_only = true,  // under Wine the file is made by wineserver, with its own umask
       .options = Unprivileged(0777),
       .out = kOpenFailed,
       .status = 1,
       .after = "1"},
      {.what = "existing file that cannot be read is never emptied",
       .before = "41",
       .file_mode = kWriteOnly,
       .out = kOpenFailed,
       .status = 1,
       .after = "41",
       .afterwards = Afterwards::kSameFile},
      {.what = "read-only file in a writable directory is not replaced",
       .before = "41",
       .file_mode = kReadOnly,
       .out = ElementsOf("41") + kRewriteOpenFailed,
       .status = 1,
       .after = "41",
       .afterwards = Afterwards::kSameFile},
      {.what = "read-only file in a closed directory",
       .before = "41",
       .file_mode = kReadOnly,
       .directory_mode = kClosedDirectory,
       .out = ElementsOf("41") + kRewriteOpenFailed,
       .status = 1,
       .after = "41"},
      {.what = "a FIFO at the counter path is left alone, at once",
       .native_only = true,
       .prepare = MakeFifo,
       .out = kOpenFailed,
       .status = 1,
       .afterwards = Afterwards::kNotRegular},
      {.what = "a directory at the counter path",
       .native_only = true,
       .prepare = MakeDirectory,
       .out = kOpenFailed,
       .status = 1,
       .afterwards = Afterwards::kNotRegular},
      {.what = "a link to a device at the counter path",
       .native_only = true,
       .prepare = LinkToDevice,
       .out = kOpenFailed,
       .status = 1,
       .afterwards = Afterwards::kNotRegular,
       .names = "/dev/zero"},
      {.what = "closed directory, writable file: rewritten in place",
       .before = " 42\r\n",
       .directory_mode = kClosedDirectory,
       .out = Elements({"%20", "4", "2", "%0D", "%0A"}),
       .after = "43",
       .afterwards = Afterwards::kSameFile},
      {.what = "closed directory, writable file: the count grows a digit",
       .before = "9",
       .directory_mode = kClosedDirectory,
       .out = ElementsOf("9"),
       .after = "10",
       .afterwards = Afterwards::kSameFile},
      {.what = "closed directory, writable file: wraps",
       .before = "2147483647",
       .directory_mode = kClosedDirectory,
       .out = ElementsOf("2147483647"),
       .after = "-2147483648",
       .afterwards = Afterwards::kSameFile},
      {.what = "closed directory and a full disk",
       .before = "41",
       .directory_mode = kClosedDirectory,
       .options = Unprivileged(-1, 0),
       .out = ElementsOf("41") + kWriteFailed,
       .status = 1,
       .after = "41"},
      {.what = "closed directory, a size limit of one byte, a growing count",
       .before = "9",
       .directory_mode = kClosedDirectory,
       .options = Unprivileged(-1, 1),
       .out = ElementsOf("9") + kWriteFailed,
       .status = 1,
       .after = "9"},
      {.what = "sticky directory, another account's file: rewritten in place",
       .native_only = true,  // needs two accounts, and Wine's drive C to be ours
       .before = "41",
       .directory_mode = kStickyDirectory,
       .prepare = FileOwnedByRoot,
       .out = ElementsOf("41"),
       .after = "42",
       .afterwards = Afterwards::kSameFile},
      {.what = "sticky directory, another account's temporary file: rewritten in place",
       .native_only = true,
       .before = "41",
       .directory_mode = kStickyDirectory,
       .prepare = ForeignTempFile,
       .out = ElementsOf("41"),
       .after = "42",
       .afterwards = Afterwards::kSameFile,
       .temp_left = true},
      {.what = "own sticky directory, another's directory at the temporary name: in place",
       .native_only = true,
       .before = "41",
       .directory_mode = kStickyDirectory,
       .prepare = ForeignDirectoryAtTempName,
       .out = ElementsOf("41"),
       .after = "42",
       .afterwards = Afterwards::kSameFile,
       .temp_left = true},
      {.what = "root run, the directory owner's link to a root-only file: refused, untouched",
       .native_only = true,  // needs two accounts
       .prepare = PlantedLinkToRootOnlyFile,
       .options = AsRoot(),
       .out = kOpenFailed,
       .status = 1,
       .after = kRootOnlyText,
       .names = "-outside/secret"},
      {.what = "root run, the directory owner's dangling link into root's directory: nothing made",
       .native_only = true,
       .prepare = PlantedDanglingLinkIntoRootsDirectory,
       .options = AsRoot(),
       .out = kCreateFailed,
       .status = 1,
       .names = "-outside"},
      {.what = "root run, the directory owner's hard link to a root-only file: refused, untouched",
       .native_only = true,
       .prepare = PlantedHardLinkToRootOnlyFile,
       .options = AsRoot(),
       .out = kOpenFailed,
       .status = 1,
       .after = kRootOnlyText,
       .afterwards = Afterwards::kSameFile},
      {.what = "root run, another account's link in root's sticky directory: not followed",
       .native_only = true,
       .directory_mode = kStickyDirectory,
       .prepare = ForeignLinkInRootsStickyDirectory,
       .options = AsRoot(),
       .out = kOpenFailed,
       .status = 1,
       .after = kRootOnlyText},
      {.what = "a third account's link in a sticky directory open to all: not followed",
       .native_only = true,
       .directory_mode = kStickyDirectory,
       .prepare = ThirdAccountsLinkInStickyDirectory,
       .out = kOpenFailed,
       .status = 1,
       .after = "41"},
      {.what = "root run, the counter directory nobody's link to root's directory: as nobody",
       .native_only = true,
       .prepare = CounterDirectoryIsNobodysLinkToRootsDirectory,
       .options = AsRoot(),
       .out = kOpenFailed,
       .status = 1,
       .after = kRootOnlyText},
      {.what = "root run, a hard link to a root-only file in a directory others may write",
       .native_only = true,
       .prepare = HardLinkToRootOnlyFileInSharedDirectory,
       .options = AsRoot(),
       .out = kOpenFailed,
       .status = 1,
       .after = kRootOnlyText,
       .afterwards = Afterwards::kSameFile},
      {.what = "root run, nobody's directory in root's group: refused, untouched",
       .native_only = true,
       .before = "41",
       .prepare = NobodysDirectoryInRootsGroup,
       .options = AsRoot(),
       .out = kOpenFailed,
       .status = 1,
       .after = "41",
       .afterwards = Afterwards::kSameFile},
      {.what = "root run, an ACL lets another account write the directory: second name refused",
       .native_only = true,
       .directory_mode = kClosedDirectory | fs::perms::owner_write,
       .prepare = AclOnTheCounterDirectoryAndAHardLink,
       .options = AsRoot(),
       .out = kOpenFailed,
       .status = 1,
       .after = kRootOnlyText,
       .afterwards = Afterwards::kSameFile,
       .temp_left = true},
      {.what =
           "web server's run, another account's hard link to its own file in a sticky directory",
       .native_only = true,
       .directory_mode = kStickyDirectory,
       .prepare = HardLinkToTheRunsOwnFileInStickyDirectory,
       .out = kOpenFailed,
       .status = 1,
       .after = kAppConfText,
       .afterwards = Afterwards::kSameFile,
       .temp_left = true},
      {.what = "web server's run, the counter directory made in /tmp by another account",
       .native_only = true,
       .prepare = MissingStepMadeByAnotherAccount,
       .out = kOpenFailed,
       .status = 1,
       .after = kAppConfText},
      {.what = "root run, a step's set-group-ID group that its owner is not in: refused",
       .native_only = true,
       .prepare = SetGroupIdDirectorysGroupOnNobodysStep,
       .options = AsRoot(),
       .out = kOpenFailed,
       .status = 1,
       .after = kRootOnlyText},
      {.what = "root run in an administrators' group: none of it kept as the directory's owner",
       .native_only = true,
       .prepare = NobodysLinkToAnAdministratorsFile,
       .options = AsRootWithAdministratorsGroup(),
       .out = kOpenFailed,
       .status = 1,
       .after = kRootOnlyText,
       .names = "-outside/secret"},
      {.what = "root run, root's directory that a group may write: a second name refused",
       .native_only = true,
       .directory_mode = fs::perms::owner_all | fs::perms::group_all,
       .prepare = HardLinkInDirectoryAGroupMayWrite,
       .options = AsRoot(),
       .out = kOpenFailed,
       .status = 1,
       .after = kRootOnlyText,
       .afterwards = Afterwards::kSameFile},
      {.what = "root run, a directory on the way that anyone may write, not sticky: refused",
       .native_only = true,
       .prepare = DirectoryOnTheWayOpenToAll,
       .options = AsRoot(),
       .out = kOpenFailed,
       .status = 1,
       .after = "41"},
      {.what = "root run, root's link into nobody's directory: goes on there as nobody",
       .native_only = true,
       .prepare = RootsLinkIntoNobodysDirectory,
       .options = AsRoot(),
       .out = kOpenFailed,
       .status = 1,
       .after = kRootOnlyText,
       .names = "-outside/theirs/real"},
      {.what = "root run, nobody's link in root's sticky directory to nobody's own directory: "
               "counts there as nobody",
       .native_only = true,
       .directory_mode = kStickyDirectory,
       .prepare = NobodysLinkInStickyDirectoryToItsOwnDirectory,
       .options = AsRoot(),
       .out = ElementsOf("1"),
       .after = "2"},
      {.what = "root run, nobody's link in root's own directory into a root-only directory: "
               "goes there as nobody, refused",
       .native_only = true,
       .directory_mode = kClosedDirectory | fs::perms::owner_write,
       .prepare = NobodysLinkIntoARootOnlyDirectory,
       .options = AsRoot(),
       .out = kOpenFailed,
       .status = 1,
       .after = "41",
       .names = "-outside/closed",
       .reason = "Permission denied"},
      {.what = "a link to a file in another directory, a size limit: the temporary file beside "
               "the file",
       .native_only = true,
       .prepare = LinkToAFileInAnotherDirectory,
       .options = Unprivileged(-1, 0),
       .out = ElementsOf("41") + kWriteFailed,
       .status = 1,
       .after = "41",
       .names = "-outside/elsewhere/real.tmp",
       .reason = "File too large"},
      {.what = "the directory owner's link in a sticky directory open to all: followed",
       .native_only = true,
       .prepare = DirectoryOwnersLinkInStickyDirectory,
       .out = ElementsOf("41"),
       .after = "42"},
      {.what = "web server's run, its group's second name lists another account: shared",
       .native_only = true,
       .prepare = SecondNameForTheDirectorysGroup,
       .out = kOpenFailed,
       .status = 1,
       .after = kAppConfText},
      {.what = "root run, a member in the shadow group file alone: a second name refused",
       .native_only = true,
       .directory_mode = fs::perms::owner_all | fs::perms::group_all,
       .prepare = MemberInTheShadowGroupFileAlone,
       .options = AsRoot(),
       .out = kOpenFailed,
       .status = 1,
       .after = kRootOnlyText,
       .afterwards = Afterwards::kSameFile},
      {.what = "root run, a second name at the lock file's name in a sticky directory: refused",
       .native_only = true,
       .directory_mode = kStickyDirectory,
       .prepare = HardLinkAtTheLockFilesName,
       .options = AsRoot(),
       .out = kOpenFailed,
       .status = 1},
      {.what = "C1 controls in a link's target: the error line shows them as ?",
       .native_only = true,
       .prepare = LinkThroughControlCharacters,
       .out = kCreateFailed,
       .status = 1,
       .names = "-outside/?2J?2J"},
      {.what = "append-only directory: rewritten in place, nothing left behind",
       .native_only = true,
       .before = "99",
       .prepare = AppendOnlyDirectory,
       .out = ElementsOf("99"),
       .after = "100",
       .afterwards = Afterwards::kSameFile},
  };
}

// The file that a case's error line must name: as the case says, where a
// name that starts with "-" goes after the counter directory's own.
std::string ErrorFile(const Target& target, const FailureCase& c) {
  const std::string names = c.names;
  return names.starts_with("-") ? target.directory.string() + names : names;
}

class FailureTest : public ::testing::TestWithParam<TargetKind> {};

TEST_P(FailureTest, FailuresKeepTheCountAndSaySo) {
  const Target target = TargetOf(GetParam());
  ASSERT_FALSE(HasFailure());
  for (const FailureCase& c : FailureCases()) {
    if (c.native_only && !target.native()) continue;
    SCOPED_TRACE(c.what);
    ResetTarget(target);
    fs::remove_all(OutsideOf(target));
    if (c.before) {
      WriteFile(target.counter_file(), *c.before);
      fs::permissions(target.counter_file(), c.file_mode);
    }
    if (fs::exists(target.directory)) fs::permissions(target.directory, c.directory_mode);
    if (c.prepare != nullptr && !c.prepare(target)) {
      std::cout << "[ LEFT OUT ] " << c.what << ": this system cannot set it up\n";
      continue;
    }
    struct stat before_stat = {};
    lstat(target.counter_file().c_str(), &before_stat);
    const auto outside_before = Contents(OutsideOf(target));
    // Twice: a failed run changes nothing, so the next one fails the same way.
    for (int run = 0; run < (c.status == 0 ? 1 : 2); ++run) {
      RunResult r = target.Hit(c.options);
      EXPECT_FALSE(r.timed_out) << "the run hung";
      EXPECT_EQ(r.signal, 0) << "the run was killed by a signal";
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.status, c.status);
      if (c.status != 0) {
        EXPECT_TRUE(IsErrorLine(target, r.err, ErrorFile(target, c)))
            << "no error line naming the file: " << r.err;
        EXPECT_TRUE(*c.reason == '\0' || r.err.ends_with(": " + std::string(c.reason) + "\n"))
            << "not the reason " << c.reason << ": " << r.err;
      } else if (target.native()) {
        EXPECT_EQ(r.err, "");
      }
    }
    UndoAppendOnly(target);
    RestoreAccountFiles();
    if (fs::exists(target.directory)) fs::permissions(target.directory, fs::perms::all);
    struct stat after_stat = {};
    lstat(target.counter_file().c_str(), &after_stat);
    switch (c.afterwards) {
      case Afterwards::kNotRegular:
        EXPECT_EQ(after_stat.st_mode, before_stat.st_mode) << "the name was changed";
        break;
      case Afterwards::kSameFile:
        EXPECT_EQ(after_stat.st_ino, before_stat.st_ino) << "the file was replaced";
        EXPECT_EQ(after_stat.st_uid, before_stat.st_uid) << "the file changed owner";
        [[fallthrough]];
      default:
        EXPECT_EQ(ReadFile(target.counter_file()), c.after);
    }
    EXPECT_EQ(fs::exists(target.temp_file()), c.temp_left);
    EXPECT_EQ(Contents(OutsideOf(target)), outside_before)
        << "a file outside the counter's own changed";
    if (c.before && c.status == 0) {
      EXPECT_EQ(fs::status(target.counter_file()).permissions(), c.file_mode)
          << "the rewrite changed the file's rights";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, FailureTest, ::testing::ValuesIn(ProgramKinds(true)), ParamName);

// Setting the count by hand: "hit-counter --set N", for root (an
// administrator under Wine) alone, through the same walk, locks, bound and
// in-place rewrite as a hit.

// The package's set-up: the directory root's, entered by the web server's
// group alone (0750), the counter file and the lock file the web server
// account's (0640). Root's run stays root there.
bool PackageSetUp(const Target& t) {
  if (!RunningAsRoot()) return false;
  const Account nobody = Nobody();
  const fs::path lock_file = t.directory / "Counter.Txt.lock";
  WriteFile(lock_file, "");
  for (const fs::path& file : {t.counter_file(), lock_file}) {
    if (!fs::exists(file)) continue;
    if (chown(file.c_str(), nobody.uid, nobody.gid) != 0 || chmod(file.c_str(), 0640) != 0) {
      return false;
    }
  }
  return chown(t.directory.c_str(), 0, nobody.gid) == 0 && chmod(t.directory.c_str(), 0750) == 0;
}
// The web server account's own directory, which it may write (where a hit
// replaces the file): root's run takes on that account there.
bool NobodysDirectory(const Target& t) {
  if (!RunningAsRoot()) return false;
  const Account nobody = Nobody();
  if (fs::exists(t.counter_file()) &&
      chown(t.counter_file().c_str(), nobody.uid, nobody.gid) != 0) {
    return false;
  }
  return chown(t.directory.c_str(), nobody.uid, nobody.gid) == 0 &&
         chmod(t.directory.c_str(), 0755) == 0;
}

// A process of the web server's account ("nobody") that takes hold of
// something at the counter path with `take` and keeps it until it is killed;
// -1 where it could not take it.
pid_t HoldAsNobody(const Target& t, bool (*take)(const Target&)) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const Account nobody = Nobody();
  const pid_t holder = fork();
  if (holder == 0) {
    const bool taken =
        setgroups(0, nullptr) == 0 && setgid(nobody.gid) == 0 && setuid(nobody.uid) == 0 && take(t);
    const char answer = taken ? 'y' : 'n';
    (void)!write(ready[1], &answer, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char answer = 'n';
  if (holder < 0 || read(ready[0], &answer, 1) != 1 || answer != 'y') {
    if (holder > 0) {
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
    }
    close(ready[0]);
    return -1;
  }
  close(ready[0]);
  return holder;
}
bool TakeDirectoryLock(const Target& t) {
  const int fd = open(t.directory.c_str(), O_RDONLY | O_DIRECTORY);
  return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
}
bool TakeLockFilesLock(const Target& t) {
  const int fd = open((t.directory / "Counter.Txt.lock").c_str(), O_RDWR);
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  return fd >= 0 && fcntl(fd, F_SETLK, &whole) == 0;
}
// A write lease (F_SETLEASE), which only the file's owner may take, held
// through the signal that asks for it back (ignored): until the system's
// lease-break-time (45 s by default), every open of the file that waits,
// waits for it.
bool TakeWriteLease(const fs::path& file) {
  signal(SIGIO, SIG_IGN);
  const int fd = open(file.c_str(), O_RDWR);
  return fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
}
bool LeaseTheCounterFile(const Target& t) { return TakeWriteLease(t.counter_file()); }
bool LeaseTheLockFile(const Target& t) { return TakeWriteLease(t.directory / "Counter.Txt.lock"); }

// What a --set run comes to.
enum class SetOutcome {
  kStored,   // status 0, "the count is now N" on standard output
  kRefused,  // status 2, one line on standard error, nothing looked at or made
  kFailed,   // status 1, the line a failed hit writes to standard error
};

struct SetCase {
  std::string what;
  bool native_only = true;
  std::vector<std::string> args;  // after the program's name
  std::optional<std::string> before = "41";
  // Who owns what, beyond the file (false: this system cannot set it up).
  bool (*prepare)(const Target&) = nullptr;
  // A process of the web server's account that holds something through the run.
  bool (*hold)(const Target&) = nullptr;
  RunOptions options = AsRoot();
  // Run from a copy of the program made set-user-ID root.
  bool set_user_id_copy = false;
  SetOutcome outcome = SetOutcome::kStored;
  std::optional<std::string> after = std::nullopt;  // the counter path's bytes afterwards
  // What the refusal or the failure line says, and the file that a failure
  // line names, after the counter directory's own name (none: any file
  // there).
  std::string says = "";
  std::string names = "";
  double at_least_seconds = 0;  // a run that waits for the lock waits its bound
  bool nobodys_file = false;    // the counter file is the web server account's afterwards
};

std::vector<SetCase> SetCases() {
  std::vector<SetCase> cases = {
      {.what = "an existing count",
       .native_only = false,
       .args = {"--set", "1000"},
       .after = "1000"},
      {.what = "no counter file yet: made as a hit's first run makes it",
       .native_only = false,
       .args = {"--set", "1000"},
       .before = std::nullopt,
       .after = "1000"},
      {.what = "the bottom of the range",
       .native_only = false,
       .args = {"--set", "-2147483648"},
       .after = "-2147483648"},
      {.what = "the top of the range",
       .native_only = false,
       .args = {"--set", "2147483647"},
       .after = "2147483647"},
      {.what = "zero", .native_only = false, .args = {"--set", "0"}, .after = "0"},
      {.what = "the package's set-up: in place, the web server's file kept",
       .args = {"--set", "1000"},
       .prepare = PackageSetUp,
       .after = "1000",
       .nobodys_file = true},
      {.what = "the package's set-up, no counter file: made for the web server's account",
       .args = {"--set", "1000"},
       .before = std::nullopt,
       .prepare = PackageSetUp,
       .after = "1000",
       .nobodys_file = true},
      {.what = "a directory the web server's account may write: still in place, and shorter",
       .args = {"--set", "-7"},
       .before = "123456",
       .prepare = NobodysDirectory,
       .after = "-7",
       .nobodys_file = true},
      {.what = "the web server's account, as a page's #exec cmd runs it: refused",
       .args = {"--set", "0"},
       .prepare = PackageSetUp,
       .options = Unprivileged(),
       .outcome = SetOutcome::kRefused,
       .after = "41",
       .says = kSetNotRoot},
      {.what = "a set-user-ID root copy started by the web server's account: refused",
       .args = {"--set", "0"},
       .prepare = PackageSetUp,
       .options = Unprivileged(),
       .set_user_id_copy = true,
       .outcome = SetOutcome::kRefused,
       .after = "41",
       .says = kSetNotRoot},
      {.what = "no count given",
       .native_only = false,
       .args = {"--set"},
       .outcome = SetOutcome::kRefused,
       .after = "41",
       .says = kSetTakesOneCount},
      {.what = "two counts given",
       .native_only = false,
       .args = {"--set", "1", "2"},
       .outcome = SetOutcome::kRefused,
       .after = "41",
       .says = kSetTakesOneCount},
      {.what = "the directory's lock held by the web server's account: the bound, then busy",
       .args = {"--set", "1000"},
       .prepare = PackageSetUp,
       .hold = TakeDirectoryLock,
       .outcome = SetOutcome::kFailed,
       .after = "41",
       .says = "locked by another process",
       .at_least_seconds = 4.0},
      {.what = "the lock file's lock held by the web server's account: the bound, then busy",
       .args = {"--set", "1000"},
       .prepare = PackageSetUp,
       .hold = TakeLockFilesLock,
       .outcome = SetOutcome::kFailed,
       .after = "41",
       .says = "locked by another process",
       .names = "/Counter.Txt.lock",
       .at_least_seconds = 4.0},
      {.what = "a write lease on the counter file by its owner: no wait for it",
       .args = {"--set", "1000"},
       .prepare = PackageSetUp,
       .hold = LeaseTheCounterFile,
       .outcome = SetOutcome::kFailed,
       .after = "41",
       .says = "Resource temporarily unavailable",
       .names = "/Counter.Txt"},
      {.what = "a write lease on the lock file by its owner: no wait for it",
       .args = {"--set", "1000"},
       .prepare = PackageSetUp,
       .hold = LeaseTheLockFile,
       .outcome = SetOutcome::kFailed,
       .after = "41",
       .says = "Resource temporarily unavailable",
       .names = "/Counter.Txt.lock"},
      {.what = "the directory owner's link to a root-only file: set as the owner, refused",
       .args = {"--set", "1000"},
       .before = std::nullopt,
       .prepare = PlantedLinkToRootOnlyFile,
       .outcome = SetOutcome::kFailed,
       .after = kRootOnlyText,
       .says = "Permission denied",
       .names = "-outside/secret"},
  };
  // Texts that are no count as the file holds it, though a hit's lenient
  // read would make one of most of them.
  for (const std::string text : {"", "+5", " 5", "5 ", "5\n", "007", "-0", "0x10", "1e3", "12abc",
                                 "abc", "-", "2147483648", "-2147483649", "99999999999"}) {
    // The line shows the text as a log may carry it: a line end as "?".
    std::string says = text;
    if (says == "5\n") says = "5?";
    says.insert(0, 1, '\'');
    says.append(1, '\'');
    says.append(kSetNotACount);
    cases.push_back({.what = "not a count: '" + text + "'",
                     .native_only = false,
                     .args = {"--set", text},
                     .outcome = SetOutcome::kRefused,
                     .after = "41",
                     .says = says});
  }
  return cases;
}

class SetTest : public ::testing::TestWithParam<TargetKind> {};

TEST_P(SetTest, RootSetsTheCountInPlaceUnderTheLock) {
  const Target target = TargetOf(GetParam());
  ASSERT_FALSE(HasFailure());
  const fs::path set_user_id_directory = target.directory.string() + "-suid";
  for (const SetCase& c : SetCases()) {
    if (c.native_only && !target.native()) continue;
    SCOPED_TRACE(c.what);
    ResetTarget(target);
    fs::remove_all(OutsideOf(target));
    if (c.before) WriteFile(target.counter_file(), *c.before);
    if (c.prepare != nullptr && !c.prepare(target)) {
      std::cout << "[ LEFT OUT ] " << c.what << ": this system cannot set it up\n";
      continue;
    }
    std::vector<std::string> command = target.command;
    if (c.set_user_id_copy) {
      fs::remove_all(set_user_id_directory);
      command = {StageForAnyAccount(command[0], set_user_id_directory).string()};
      ASSERT_EQ(chown(command[0].c_str(), 0, 0), 0);
      ASSERT_EQ(chmod(command[0].c_str(), 04755), 0);
    }
    struct stat before = {};
    lstat(target.counter_file().c_str(), &before);
    const auto directory_before = Contents(target.directory);
    const auto outside_before = Contents(OutsideOf(target));
    // Taken once the test has read what it compares with: its own reads
    // would wait for a lease too.
    pid_t holder = -1;
    if (c.hold != nullptr) {
      holder = HoldAsNobody(target, c.hold);
      ASSERT_GT(holder, 0) << "the web server's account could not take hold";
    }

    RunOptions options = c.options;
    options.time_limit_ms = 15000;
    command.insert(command.end(), c.args.begin(), c.args.end());
    RunResult r = testing_support::Run(command, target.Options(options));
    if (holder > 0) {
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
    }
    EXPECT_FALSE(r.timed_out) << "the run hung";
    EXPECT_EQ(r.signal, 0) << "the run was killed by a signal";
    EXPECT_LT(r.seconds, 5.0 + 3.0) << "the run waited past the lock's bound";
    EXPECT_GE(r.seconds, c.at_least_seconds) << "the run gave up before the lock's bound";
    const std::string line_start = "hit-counter: --set: ";
    switch (c.outcome) {
      case SetOutcome::kStored:
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "hit-counter: the count is now " + c.args[1] + "\n");
        if (target.native()) {
          EXPECT_EQ(r.err, "");
        }
        break;
      case SetOutcome::kRefused: {
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Under Wine, lines of Wine's own may come before the program's.
        const size_t at = r.err.rfind(line_start);
        EXPECT_EQ(r.err.substr(at == std::string::npos ? 0 : at), line_start + c.says + "\n");
        EXPECT_EQ(Contents(target.directory), directory_before) << "a refused run made a file";
        break;
      }
      case SetOutcome::kFailed:
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(IsErrorLine(target, r.err, target.directory.string() + c.names))
            << "no error line naming the file: " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        break;
    }
    fs::permissions(target.directory, fs::perms::all);
    EXPECT_EQ(ReadFile(target.counter_file()), c.after);
    EXPECT_EQ(Contents(OutsideOf(target)), outside_before)
        << "a file outside the counter's own changed";
    EXPECT_FALSE(fs::exists(target.temp_file()));
    struct stat after = {};
    lstat(target.counter_file().c_str(), &after);
    if (c.before) {
      EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced, not rewritten";
    }
    if (c.before && target.native()) {
      EXPECT_EQ(after.st_uid, before.st_uid) << "the file has a new owner";
    }
    if (c.nobodys_file) {
      EXPECT_EQ(after.st_uid, Nobody().uid) << "the file is not the web server's";
    }
    // A hit afterwards counts on from the count that was set.
    if (c.outcome == SetOutcome::kStored) {
      RunResult next = target.Hit(c.nobodys_file ? Unprivileged() : AsRoot());
      EXPECT_EQ(next.out, ElementsOf(*c.after)) << next.err;
    }
  }
  fs::remove_all(set_user_id_directory);
  fs::remove_all(OutsideOf(target));
}

INSTANTIATE_TEST_SUITE_P(Programs, SetTest, ::testing::ValuesIn(ProgramKinds()), ParamName);

// The counter path may be a symbolic link: the file it leads to is the one
// counted, in its own directory, and the link stays a link.
TEST(NativeProgram, LinksAreFollowedAndStay) {
  const Target target = TargetOf(TargetKind::kNative);
  const fs::path elsewhere = target.directory.string() + "-elsewhere";
  struct LinkCase {
    const char* what;
    fs::path link_to;  // as written in the link
    fs::path file;     // the file it leads to
    bool closed;       // the link's directory closed to new files
    // The link's directory sticky and open to all, as /tmp, and the link
    // the run's own (nobody's): a link the system would follow too.
    bool sticky_own = false;
  };
  // Another file system: a temporary file made beside the link rather than
  // beside the file could not be renamed over it there.
  const fs::path shm = fs::path("/dev/shm") / (target.directory.filename().string() + "-shm");
  const LinkCase cases[] = {
      {"relative link in the same directory", "real", target.directory / "real", false},
      {"absolute link to another directory", elsewhere / "real", elsewhere / "real", false},
      {"relative link to another directory, link's directory closed",
       fs::path("..") / elsewhere.filename() / "real", elsewhere / "real", true},
      {"absolute link into another file system", shm / "real", shm / "real", false},
      {"the run's own link in a sticky directory open to all", elsewhere / "real",
       elsewhere / "real", false, true},
  };
  ASSERT_TRUE(fs::is_directory("/dev/shm")) << "no /dev/shm to link into";
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.what);
    ResetTarget(target);
    ResetDirectory(elsewhere);
    ResetDirectory(shm);
    WriteFile(c.file, "41");
    fs::permissions(c.file, kReadWrite);
    // The run's own file, so that where it may write the file's directory,
    // it replaces the file there (on the file's own file system), rather
    // than rewriting it in place as it must for another account's file.
    if (RunningAsRoot()) {
      ASSERT_EQ(chown(c.file.c_str(), Nobody().uid, Nobody().gid), 0);
    }
    struct stat before;
    ASSERT_EQ(stat(c.file.c_str(), &before), 0);
    fs::create_symlink(c.link_to, target.counter_file());
    if (c.closed) fs::permissions(target.directory, kClosedDirectory);
    if (c.sticky_own) {
      if (!RunningAsRoot()) {
        std::cout << "left out, " << c.what << ": making nobody's link needs root\n";
        continue;
      }
      fs::permissions(target.directory, kStickyDirectory);
      ASSERT_EQ(lchown(target.counter_file().c_str(), Nobody().uid, Nobody().gid), 0);
    }
    for (const char* shown : {"41", "42"}) {
      RunResult r = target.Hit(Unprivileged());
      EXPECT_EQ(r.out, ElementsOf(shown));
      EXPECT_EQ(r.status, 0) << r.err;
      // After the first run: a second may get the first file's inode back.
      struct stat after;
      if (RunningAsRoot() && shown[1] == '1' && stat(c.file.c_str(), &after) == 0) {
        EXPECT_NE(after.st_ino, before.st_ino) << "the file was not replaced in its own directory";
      }
    }
    fs::permissions(target.directory, fs::perms::all);
    EXPECT_TRUE(fs::is_symlink(target.counter_file())) << "the link was replaced";
    EXPECT_EQ(fs::read_symlink(target.counter_file()), c.link_to);
    EXPECT_EQ(ReadFile(c.file), "43");
    EXPECT_FALSE(fs::exists(c.file.string() + ".tmp"));
    EXPECT_FALSE(fs::exists(target.temp_file()));
  }
  // A link to a file that is not there yet: that file is made.
  ResetTarget(target);
  ResetDirectory(elsewhere);
  fs::create_symlink(elsewhere / "new", target.counter_file());
  EXPECT_EQ(target.Hit(Unprivileged()).out, ElementsOf("1"));
  EXPECT_EQ(ReadFile(elsewhere / "new"), "2");
  EXPECT_TRUE(fs::is_symlink(target.counter_file()));
  fs::remove_all(elsewhere);
  fs::remove_all(shm);
}

// An administrator trying the program by hand, as root, in the web server's
// directory: whatever the run makes or replaces there stays the directory
// owner's, so that the web server's runs go on counting.
TEST(NativeProgram, ARootRunLeavesItsFilesToTheDirectorysOwner) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root and a second account";
  const Target target = TargetOf(TargetKind::kNative);
  ResetTarget(target);
  const Account nobody = Nobody();
  ASSERT_EQ(chown(target.directory.c_str(), nobody.uid, nobody.gid), 0);
  fs::permissions(target.directory, kClosedDirectory | fs::perms::owner_write);
  auto owned_by_nobody = [&](const fs::path& file) {
    struct stat st;
    return stat(file.c_str(), &st) == 0 && st.st_uid == nobody.uid && st.st_gid == nobody.gid;
  };
  for (const char* shown : {"1", "3"}) {  // made, then replaced
    SCOPED_TRACE(shown);
    RunResult by_root = target.Hit();
    EXPECT_EQ(by_root.out, ElementsOf(shown));
    EXPECT_EQ(by_root.status, 0) << by_root.err;
    EXPECT_TRUE(owned_by_nobody(target.counter_file())) << "the counter file is root's";
    EXPECT_TRUE(owned_by_nobody(target.directory / "Counter.Txt.lock"))
        << "the lock file is root's";
    RunResult by_nobody = target.Hit(Unprivileged());
    EXPECT_EQ(by_nobody.out, ElementsOf(std::to_string(std::stoi(shown) + 1)));
    EXPECT_EQ(by_nobody.status, 0) << by_nobody.err;
  }
  EXPECT_EQ(ReadFile(target.counter_file()), "5");
}

// A directory of root's that the web server's group may write: while root's
// run waits for the lock, that group swaps a link to a root-only file in for
// the counter file. The run looked at the name before the wait; it must not
// follow what is there after it.
TEST(NativeProgram, ALinkSwappedInWhileRootWaitsIsNotFollowed) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root and a second account";
  const Target target = TargetOf(TargetKind::kNative);
  ResetTarget(target);
  fs::remove_all(OutsideOf(target));
  fs::create_directory(OutsideOf(target));
  WriteFile(RootOnlyFile(target), kRootOnlyText);
  fs::permissions(RootOnlyFile(target), fs::perms::owner_read | fs::perms::owner_write);
  WriteFile(target.counter_file(), "41");
  ASSERT_EQ(chown(target.directory.c_str(), 0, Nobody().gid), 0);
  fs::permissions(target.directory, fs::perms::owner_all | fs::perms::group_all);
  const fs::path swap = target.directory / "swap";
  RunOptions as_nobody = Unprivileged();
  Child holder({SearchPath("flock"), "--exclusive", target.directory.string(), "sh", "-c",
                "sleep 1; ln -s '" + RootOnlyFile(target).string() + "' '" + swap.string() +
                    "' && mv -T '" + swap.string() + "' '" + target.counter_file().string() + "'"},
               as_nobody);
  holder.Release();
  bool held = false;
  for (int i = 0; i < 50 && !held; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held =
        testing_support::Run({SearchPath("flock"), "--nonblock", target.directory.string(), "true"})
            .status != 0;
  }
  ASSERT_TRUE(held) << "the holder never took the lock";
  RunResult r = target.Hit();
  RunResult swapped = holder.Finish();
  ASSERT_EQ(swapped.status, 0) << swapped.err;
  ASSERT_TRUE(fs::is_symlink(target.counter_file())) << "the swap did not happen";
  EXPECT_EQ(r.out, kOpenFailed);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("root"), std::string::npos) << "a root-only file reached the page";
  EXPECT_EQ(ReadFile(RootOnlyFile(target)), kRootOnlyText);
  fs::remove_all(OutsideOf(target));
}

// An ACL lets another account write a directory of root's on the way to the
// counter's (whose mode alone reads 0755), so that it may rename the counter
// directory away while root's run waits for the lock, and put a link to a
// directory of root's secrets in its place. The run must see the ACL for
// what it is, and never open anything through what was put there.
TEST(NativeProgram, AnAclOnTheWayIsSeenAndASwapDuringTheWaitLeadsNowhere) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root and a second account";
  const Target target = TargetOf(TargetKind::kNative);
  ResetTarget(target);
  fs::remove_all(OutsideOf(target));
  const fs::path way = OutsideOf(target) / "acl";
  const fs::path counter_directory = way / "cnt";
  const fs::path victim = OutsideOf(target) / "victim";
  fs::create_directories(counter_directory);
  fs::create_directories(victim);
  WriteFile(counter_directory / "Counter.Txt", "41");
  WriteFile(victim / "Counter.Txt", kRootOnlyText);
  fs::permissions(victim / "Counter.Txt", fs::perms::owner_read | fs::perms::owner_write);
  if (!SetAcl(way, "u:nobody:rwx")) GTEST_SKIP() << "setfacl is missing or /tmp keeps no ACLs";
  ASSERT_TRUE(CounterDirectoryLeadsTo(target, counter_directory));
  Child holder({SearchPath("flock"), "--exclusive", counter_directory.string(), "sh", "-c",
                "sleep 1; mv '" + counter_directory.string() + "' '" + (way / "away").string() +
                    "' && ln -s ../victim '" + counter_directory.string() + "'"},
               Unprivileged());
  holder.Release();
  bool held = false;
  for (int i = 0; i < 50 && !held; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held = testing_support::Run(
               {SearchPath("flock"), "--nonblock", counter_directory.string(), "true"})
               .status != 0;
  }
  ASSERT_TRUE(held) << "the holder never took the lock";
  RunResult r = target.Hit(AsRoot());
  RunResult swapped = holder.Finish();
  ASSERT_EQ(swapped.status, 0) << swapped.err;
  ASSERT_TRUE(fs::is_symlink(counter_directory)) << "the swap did not happen";
  EXPECT_EQ(r.out, kOpenFailed);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(IsErrorLine(target, r.err)) << r.err;
  EXPECT_EQ(r.out.find("root"), std::string::npos) << "a root-only file reached the page";
  EXPECT_EQ(ReadFile(victim / "Counter.Txt"), kRootOnlyText);
  EXPECT_EQ(ReadFile(way / "away" / "Counter.Txt"), "41");
  EXPECT_EQ(fs::directory_iterator(victim)->path().filename(), "Counter.Txt");
  EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1)
      << "the run made files among root's secrets";
  ResetTarget(target);
  fs::remove_all(OutsideOf(target));
}

// A run by root that has taken on the account owning the counter directory
// (nobody's here) is out of that account's reach: stopped (SIGSTOP) while it
// waits for the lock, which that account may hold, it would hold the page
// it serves for good.
TEST(NativeProgram, AnAccountThatRootTookOnCannotStopTheRun) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root and a second account";
  const Target target = TargetOf(TargetKind::kNative);
  ResetTarget(target);
  const Account nobody = Nobody();
  WriteFile(target.counter_file(), "41");
  ASSERT_EQ(chown(target.counter_file().c_str(), nobody.uid, nobody.gid), 0);
  ASSERT_EQ(chown(target.directory.c_str(), nobody.uid, nobody.gid), 0);
  ASSERT_EQ(chmod(target.directory.c_str(), 0755), 0);
  Child holder({SearchPath("flock"), "--exclusive", target.directory.string(), "sleep", "3"},
               Unprivileged());
  holder.Release();
  bool held = false;
  for (int i = 0; i < 50 && !held; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held =
        testing_support::Run({SearchPath("flock"), "--nonblock", target.directory.string(), "true"})
            .status != 0;
  }
  ASSERT_TRUE(held) << "the holder never took the lock";
  Child run(target.command, target.Options(AsRoot()));
  run.Release();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // into its wait, as nobody
  const pid_t stopper = fork();
  ASSERT_GE(stopper, 0);
  if (stopper == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(nobody.gid) != 0 || setuid(nobody.uid) != 0) _exit(2);
    _exit(kill(run.pid(), SIGSTOP) == 0 ? 0 : errno == EPERM ? 1 : 3);
  }
  int stopped = 0;
  ASSERT_EQ(waitpid(stopper, &stopped, 0), stopper);
  if (WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) run.Kill(SIGCONT);
  EXPECT_EQ(WEXITSTATUS(stopped), 1) << "the account could signal the run (0: it stopped it)";
  RunResult r = run.Finish();
  holder.Finish();
  EXPECT_EQ(r.out, ElementsOf("41"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(target.counter_file()), "42");
}

// A lock file that a run makes gives other accounts no access to it, which
// would let any of them hold a read lock on it and keep every run waiting:
// whoever makes it, and whatever umask the web server hands on.
TEST(NativeProgram, ALockFileIsMadeClosedToOtherAccounts) {
  const Target target = TargetOf(TargetKind::kNative);
  for (const RunOptions& options : {AsRoot(), Unprivileged(022), Unprivileged(0)}) {
    SCOPED_TRACE(std::string(options.unprivileged ? "nobody" : "the tests' account") + ", umask " +
                 std::to_string(options.umask));
    ResetTarget(target);
    RunResult r = target.Hit(options);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat lock;
    ASSERT_EQ(stat((target.directory / "Counter.Txt.lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_mode & 07, 0u) << "other accounts may open the lock file and hold it";
  }
}

// The set-up the package makes and the README recommends: the directory
// root's, entered by the web server's group and written by nobody else; the
// counter file and its lock file the web server account's, closed to others.
// Its runs rewrite in place and keep every file as it was; an administrator's
// run keeps them too, and where it has to make them, makes them so that the
// web server's account still counts.
TEST(NativeProgram, TheClosedDirectorySetUpCountsInPlace) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root and a second account";
  const Target target = TargetOf(TargetKind::kNative);
  ResetTarget(target);
  const Account nobody = Nobody();
  const fs::path lock_file = target.directory / "Counter.Txt.lock";
  ASSERT_EQ(chown(target.directory.c_str(), 0, nobody.gid), 0);
  fs::permissions(target.directory,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const fs::perms closed = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  for (const fs::path& file : {target.counter_file(), lock_file}) {
    WriteFile(file, file == lock_file ? "" : "41");
    ASSERT_EQ(chown(file.c_str(), nobody.uid, nobody.gid), 0);
    fs::permissions(file, closed);
  }
  struct stat before;
  ASSERT_EQ(stat(target.counter_file().c_str(), &before), 0);
  auto kept = [&](const fs::path& file, bool same_inode) {
    struct stat st;
    return stat(file.c_str(), &st) == 0 && (!same_inode || st.st_ino == before.st_ino) &&
           st.st_uid == nobody.uid && st.st_gid == nobody.gid && (st.st_mode & 07777) == 0640;
  };
  RunResult by_nobody = target.Hit(Unprivileged());
  EXPECT_EQ(by_nobody.out, ElementsOf("41"));
  EXPECT_EQ(by_nobody.status, 0) << by_nobody.err;
  EXPECT_TRUE(kept(target.counter_file(), true)) << "the counter file was not rewritten in place";
  // Root may write the directory, so its run replaces the file, as the
  // directory's owner would; the web server's account must keep it.
  RunResult by_root = target.Hit();
  EXPECT_EQ(by_root.out, ElementsOf("42"));
  EXPECT_EQ(by_root.status, 0) << by_root.err;
  EXPECT_TRUE(kept(target.counter_file(), false)) << "root's run took the counter file";
  by_nobody = target.Hit(Unprivileged());
  EXPECT_EQ(by_nobody.out, ElementsOf("43")) << by_nobody.err;
  EXPECT_EQ(ReadFile(target.counter_file()), "44");
  struct stat lock;
  ASSERT_EQ(stat(lock_file.c_str(), &lock), 0);
  EXPECT_EQ(lock.st_uid, nobody.uid);
  EXPECT_EQ(lock.st_mode & 07777, 0640u);
  EXPECT_FALSE(fs::exists(target.temp_file()));

  // Both files gone (a hand-made directory, or an administrator's clean-up):
  // root's run makes them, for the directory's group to write.
  fs::remove(target.counter_file());
  fs::remove(lock_file);
  EXPECT_EQ(target.Hit().out, ElementsOf("1"));
  for (const fs::path& file : {target.counter_file(), lock_file}) {
    SCOPED_TRACE(file.filename().string());
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, nobody.gid);
    EXPECT_EQ(st.st_mode & 07, 0u) << "other accounts may open it";
    EXPECT_EQ(st.st_mode & 020, 020u) << "the web server's group may not write it";
  }
  by_nobody = target.Hit(Unprivileged());
  EXPECT_EQ(by_nobody.out, ElementsOf("2")) << by_nobody.err;
  EXPECT_EQ(by_nobody.status, 0);
  EXPECT_EQ(ReadFile(target.counter_file()), "3");
}

TEST(NativeProgram, ReplacementKeepsModeOwnerAndGroup) {
  const Target target = TargetOf(TargetKind::kNative);
  ResetTarget(target);
  WriteFile(target.counter_file(), "5");
  const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  fs::permissions(target.counter_file(), mode);
  struct stat before;
  ASSERT_EQ(stat(target.counter_file().c_str(), &before), 0);
  if (RunningAsRoot()) {
    // The case that matters: an administrator's run must leave the file to
    // the web server's account that owns it.
    const Account nobody = Nobody();
    ASSERT_EQ(chown(target.counter_file().c_str(), nobody.uid, nobody.gid), 0);
    before.st_uid = nobody.uid;
    before.st_gid = nobody.gid;
  }
  EXPECT_EQ(target.Hit().out, ElementsOf("5"));
  struct stat after;
  ASSERT_EQ(stat(target.counter_file().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "expected the file to be replaced";
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(ReadFile(target.counter_file()), "6");
}

// The lock file beside the counter file (which is what keeps out runs on
// other NFS clients) held by another process's record lock: a run waits for
// it, and gives up at the bound when it is not let go.
TEST(NativeProgram, ALockFileHeldElsewhereIsWaitedForWithinTheBound) {
  const Target target = TargetOf(TargetKind::kNative);
  ResetTarget(target);
  WriteFile(target.counter_file(), "41");
  const fs::path lock_file = target.directory / "Counter.Txt.lock";
  int fd = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_SETLK, &whole), 0);

  RunOptions bounded;
  bounded.time_limit_ms = 15000;
  RunResult r = target.Hit(bounded);
  EXPECT_GT(r.seconds, 4.0);
  EXPECT_LT(r.seconds, 8.0);
  EXPECT_EQ(r.out, kOpenFailed);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(IsErrorLine(target, r.err, lock_file.string())) << r.err;
  EXPECT_EQ(ReadFile(target.counter_file()), "41");

  // Let go a second after a run starts: that run waits, then counts.
  Child waiting(target.command, target.Options(bounded));
  waiting.Release();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  whole.l_type = F_UNLCK;
  ASSERT_EQ(fcntl(fd, F_SETLK, &whole), 0);
  close(fd);
  RunResult after = waiting.Finish();
  EXPECT_EQ(after.out, ElementsOf("41"));
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_GT(after.seconds, 0.9) << "the run did not wait for the lock file";
  EXPECT_EQ(ReadFile(target.counter_file()), "42");

  // A lock file set up by hand, open to every account to read: another
  // account holds a read lock on it while a burst of runs starts. The run
  // that gets the directory's lock first waits on the lock file while the
  // others wait on the directory; none may wait past the bound, whichever
  // part it waits on and whenever it got the first.
  if (!RunningAsRoot()) GTEST_SKIP() << "needs a second account to hold the lock file";
  fs::permissions(lock_file, fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const Account nobody = Nobody();
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    struct flock shared = {};
    shared.l_type = F_RDLCK;
    shared.l_whence = SEEK_SET;
    int held = -1;
    if (setgid(nobody.gid) == 0 && setuid(nobody.uid) == 0)
      held = open(lock_file.c_str(), O_RDONLY);
    const char answer = held >= 0 && fcntl(held, F_SETLK, &shared) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &answer, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char answer = 'n';
  (void)!read(ready[0], &answer, 1);
  close(ready[0]);
  ASSERT_EQ(answer, 'y') << "the other account could not hold a read lock";
  std::vector<std::unique_ptr<Child>> burst;
  for (int i = 0; i < 50; ++i) {
    burst.push_back(std::make_unique<Child>(target.command, target.Options(bounded)));
  }
  for (auto& child : burst) child->Release();
  for (auto& child : burst) {
    RunResult waited = child->Finish();
    EXPECT_FALSE(waited.timed_out) << "a run waited for the lock without end";
    EXPECT_LT(waited.seconds, 5.0 + 3.0) << "a run waited far past the lock's bound";
    EXPECT_EQ(waited.out, kOpenFailed);
    EXPECT_EQ(waited.status, 1);
    EXPECT_NE(waited.err.find("locked by another process"), std::string::npos) << waited.err;
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(ReadFile(target.counter_file()), "42");
  EXPECT_EQ(target.Hit().out, ElementsOf("42"));
}

// Runs that may not open the lock file (it belongs to root, and only root
// may write it) go on with the lock on the directory alone, on a local file
// system as this one; they must still exclude the runs that take both. Half
// of each, let go at once.
TEST(NativeProgram, RunsWithoutTheLockFileExcludeRunsWithIt) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs a second account to be refused the lock file";
  const Target target = TargetOf(TargetKind::kNative);
  ResetTarget(target);
  WriteFile(target.counter_file(), "1000");
  fs::permissions(target.counter_file(), kReadWrite);
  WriteFile(target.directory / "Counter.Txt.lock", "");
  fs::permissions(target.directory / "Counter.Txt.lock",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read);
  const int runs = 64;
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < runs; ++i) {
    RunOptions options;
    options.unprivileged = i % 2 == 0;
    children.push_back(std::make_unique<Child>(target.command, target.Options(options)));
  }
  for (auto& child : children) child->Release();
  std::set<long long> shown;
  for (auto& child : children) {
    RunResult r = child->Finish();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (std::optional<long long> value = ShownNumber(r.out)) shown.insert(*value);
  }
  EXPECT_EQ(shown.size(), static_cast<size_t>(runs)) << "two runs showed the same number";
  EXPECT_EQ(ReadFile(target.counter_file()), std::to_string(1000 + runs));
}

// A counter file whose access is given by an ACL, on a file system that
// keeps ACLs (tmpfs may not): a run by root must leave the ACL as it was, so
// that the web server's account named in it still counts.
TEST(NativeProgram, AnAclOnTheCounterFileIsKept) {
  const Target target = TargetOf(TargetKind::kNative);
  if (!RunningAsRoot()) GTEST_SKIP() << "mounting a file system image needs root";
  if (SearchPath("setfacl").empty()) GTEST_SKIP() << "setfacl (Debian's acl) is not installed";
  ResetTarget(target);
  LoopMount mount("ext4", target.directory);
  ASSERT_TRUE(mount.mounted()) << mount.error();
  fs::permissions(target.directory, fs::perms::all);
  WriteFile(target.counter_file(), "41");
  fs::permissions(target.counter_file(), fs::perms::owner_read | fs::perms::owner_write |
                                             fs::perms::group_read | fs::perms::others_read);
  ASSERT_EQ(testing_support::Run(
                {SearchPath("setfacl"), "-m", "u:nobody:rw", target.counter_file().string()})
                .status,
            0);
  auto acl = [&] {
    return testing_support::Run({SearchPath("getfacl"), "--omit-header", "--absolute-names",
                                 target.counter_file().string()})
        .out;
  };
  const std::string before = acl();
  ASSERT_NE(before.find("user:nobody:rw-"), std::string::npos) << before;

  RunResult by_root = target.Hit();
  EXPECT_EQ(by_root.out, ElementsOf("41"));
  EXPECT_EQ(by_root.status, 0) << by_root.err;
  EXPECT_EQ(acl(), before) << "the run changed the file's ACL";
  RunResult by_nobody = target.Hit(Unprivileged());
  EXPECT_EQ(by_nobody.out, ElementsOf("42")) << by_nobody.err;
  EXPECT_EQ(by_nobody.status, 0);
  EXPECT_EQ(acl(), before);
  EXPECT_EQ(ReadFile(target.counter_file()), "43");
  EXPECT_FALSE(fs::exists(target.temp_file()));
}

// Runs killed at random moments, the rewrite included: the file must hold the
// old value or the new one after every kill, and counting goes on from there.
TEST(NativeProgram, KilledRunsLeaveTheOldOrTheNewValue) {
  const Target target = TargetOf(TargetKind::kNative);
  ResetTarget(target);
  WriteFile(target.counter_file(), "1");

  // How long one run takes, so kills land all over it.
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(target.Hit().status, 0);
  auto per_run = (std::chrono::steady_clock::now() - begin) / 20;
  long long value = 21;

  std::mt19937 random(12345);
  std::uniform_int_distribution<long long> delay(
      0, std::chrono::duration_cast<std::chrono::microseconds>(per_run).count() * 3 / 2);
  int killed = 0;
  for (int i = 0; i < 300; ++i) {
    Child child(target.command, {});
    child.Release();
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    child.Kill(SIGKILL);
    RunResult r = child.Finish();
    if (r.signal == SIGKILL) ++killed;
    std::optional<std::string> now = ReadFile(target.counter_file());
    ASSERT_TRUE(now == std::to_string(value) || now == std::to_string(value + 1))
        << "after kill " << i << " the file holds " << Describe(now) << ", not " << value << " or "
        << value + 1;
    value = std::stoll(*now);
  }
  RecordProperty("killed", killed);
  EXPECT_GT(killed, 30) << "too few runs were killed to mean anything";
  EXPECT_EQ(target.Hit().out, ElementsOf(std::to_string(value)));
  EXPECT_FALSE(fs::exists(target.temp_file())) << "a later run must clear a killed run's file";
}

}  // namespace
