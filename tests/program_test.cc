// The programs themselves, run as a web server runs them: the native build
// and, under Wine, the 32-bit Windows build, against the same tables of cases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "loop_mount.h"
#include "markup.h"
#include "process.h"
#include "targets.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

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
    if (c.before) WriteFile(target_.counter_file(), *c.before);
    RunResult r = target_.Hit();
    EXPECT_EQ(r.out, Elements(c.shown));
    EXPECT_EQ(r.status, 0);
    if (target_.native()) {
      EXPECT_EQ(r.err, "") << "a run that counted complains";
    }
    EXPECT_EQ(ReadFile(target_.counter_file()), c.after);
    EXPECT_FALSE(fs::exists(target_.temp_file()));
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

  for (int run = 0; run < 2; ++run) {
    RunOptions bounded;
    bounded.time_limit_ms = 15000;
    RunResult r = target_.Hit(bounded);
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
  fs::remove(cgi.counter_file());
  fs::create_directory(cgi.counter_file());
  RunResult failed = cgi.Hit(request("GET"));
  EXPECT_EQ(failed.out, headers + kOpenFailed);
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("hit-counter-cgi: "), std::string::npos) << failed.err;
  fs::remove(cgi.counter_file());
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
  // file's directory.
  const char* names = "";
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
// An append-only directory (chattr +a): files can be made there but never
// renamed or removed. Needs root and a file system with inode flags.
bool AppendOnlyDirectory(const Target& t) {
  return RunningAsRoot() &&
         testing_support::Run({SearchPath("chattr"), "+a", t.directory.string()}).status == 0;
}
void UndoAppendOnly(const Target& t) {
  if (RunningAsRoot()) testing_support::Run({SearchPath("chattr"), "-a", t.directory.string()});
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
      {.what = "append-only directory: rewritten in place, nothing left behind",
       .native_only = true,
       .before = "99",
       .prepare = AppendOnlyDirectory,
       .out = ElementsOf("99"),
       .after = "100",
       .afterwards = Afterwards::kSameFile},
  };
}

class FailureTest : public ::testing::TestWithParam<TargetKind> {};

TEST_P(FailureTest, FailuresKeepTheCountAndSaySo) {
  const Target target = TargetOf(GetParam());
  ASSERT_FALSE(HasFailure());
  for (const FailureCase& c : FailureCases()) {
    if (c.native_only && !target.native()) continue;
    SCOPED_TRACE(c.what);
    ResetTarget(target);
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
    // Twice: a failed run changes nothing, so the next one fails the same way.
    for (int run = 0; run < (c.status == 0 ? 1 : 2); ++run) {
      RunResult r = target.Hit(c.options);
      EXPECT_FALSE(r.timed_out) << "the run hung";
      EXPECT_EQ(r.signal, 0) << "the run was killed by a signal";
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.status, c.status);
      if (c.status != 0) {
        EXPECT_TRUE(IsErrorLine(target, r.err, c.names))
            << "no error line naming the file: " << r.err;
      } else if (target.native()) {
        EXPECT_EQ(r.err, "");
      }
    }
    UndoAppendOnly(target);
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
    if (c.before && c.status == 0) {
      EXPECT_EQ(fs::status(target.counter_file()).permissions(), c.file_mode)
          << "the rewrite changed the file's rights";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, FailureTest, ::testing::ValuesIn(ProgramKinds(true)), ParamName);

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
  };
  const LinkCase cases[] = {
      {"relative link in the same directory", "real", target.directory / "real", false},
      {"absolute link to another directory", elsewhere / "real", elsewhere / "real", false},
      {"relative link to another directory, link's directory closed",
       fs::path("..") / elsewhere.filename() / "real", elsewhere / "real", true},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.what);
    ResetTarget(target);
    ResetDirectory(elsewhere);
    WriteFile(c.file, "41");
    fs::permissions(c.file, kReadWrite);
    fs::create_symlink(c.link_to, target.counter_file());
    if (c.closed) fs::permissions(target.directory, kClosedDirectory);
    for (const char* shown : {"41", "42"}) {
      RunResult r = target.Hit(Unprivileged());
      EXPECT_EQ(r.out, ElementsOf(shown));
      EXPECT_EQ(r.status, 0) << r.err;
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
}

// Runs that may not open the lock file (it belongs to root, and only root
// may write it) go on with the lock on the directory alone; they must still
// exclude the runs that take both. Half of each, let go at once.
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
