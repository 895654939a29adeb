// The programs themselves, run as a web server runs them: the native build
// and, under Wine, the 32-bit Windows build, against the same table of cases.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "expect.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Child;
using testing_support::Element;
using testing_support::Elements;
using testing_support::ElementsOf;
using testing_support::kCreateFailed;
using testing_support::kOpenFailed;
using testing_support::kRewriteOpenFailed;
using testing_support::kWriteFailed;
using testing_support::ReadFile;
using testing_support::Run;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::WriteFile;

// Reads the shown value back out of a run's markup; nullopt if it is not a
// row of digit elements.
std::optional<long long> ShownValue(const std::string& out) {
  const std::string head = "<IMG SRC=\"/Images/Count-GIFs/";
  const std::string tail = ".Gif\" BORDER=\"0\">";
  std::string text;
  size_t at = 0;
  while (at < out.size()) {
    if (out.compare(at, head.size(), head) != 0) return std::nullopt;
    at += head.size();
    size_t end = out.find(tail, at);
    if (end != at + 1) return std::nullopt;
    text += out[at];
    at = end + tail.size();
  }
  if (text.empty()) return std::nullopt;
  return std::stoll(text);
}

std::string SearchPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path == nullptr ? "" : path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path candidate = fs::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// One program under test, with the folder that its fixed counter path lies in.
struct Target {
  std::string name;
  std::vector<std::string> command;
  fs::path folder;
  std::vector<std::string> environment;

  fs::path counter_file() const { return folder / "Counter.Txt"; }
  fs::path temp_file() const { return folder / "Counter.Txt.tmp"; }

  RunResult Hit(RunOptions options = {}, const std::vector<std::string>& args = {}) const {
    std::vector<std::string> argv = command;
    argv.insert(argv.end(), args.begin(), args.end());
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    return Run(argv, options);
  }
};

// Run from a copy beside its counter folder, which every account can reach.
Target NativeTarget() {
  static const std::string program =
      testing_support::StageForAnyAccount(NATIVE_PROGRAM, NATIVE_COUNTER_FOLDER "-bin");
  return {"native", {program}, NATIVE_COUNTER_FOLDER, {}};
}

// The Windows program is part of the build only where it was asked for.
bool WindowsProgramBuilt() { return !std::string(WINDOWS_PROGRAM).empty(); }

// Empty when the Windows program was not built. The unprivileged one has a
// prefix of its own under /tmp, owned by the account that failure cases run
// as (Wine runs only in a prefix that its user owns), and the program copied
// where that account can reach it.
std::optional<Target> WineTarget(bool unprivileged = false) {
  static const std::string wine = SearchPath("wine");
  if (!WindowsProgramBuilt()) return std::nullopt;
  const std::string prefix = unprivileged ? WINE_PREFIX_ANY_ACCOUNT : WINE_PREFIX;
  static const std::string staged =
      testing_support::StageForAnyAccount(WINDOWS_PROGRAM, WINE_PREFIX_ANY_ACCOUNT "-bin");
  return Target{unprivileged ? "wine-unprivileged" : "wine",
                {wine, unprivileged ? staged : WINDOWS_PROGRAM},
                fs::path(prefix) / "drive_c",
                {"WINEPREFIX=" + prefix, "HOME=" + prefix, "WINEDEBUG=-all",
                 "WINEDLLOVERRIDES=mscoree,mshtml="}};
}

// Fresh Wine prefixes for this run of the tests, with their servers kept up
// between runs of the program so each one starts quickly.
class WineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    for (bool unprivileged : {false, true}) {
      std::optional<Target> wine = WineTarget(unprivileged);
      if (!wine) return;
      ASSERT_FALSE(wine->command[0].empty())
          << "the Windows program was built, but wine is missing";
      fs::path prefix = wine->folder.parent_path();
      fs::remove_all(prefix);
      fs::create_directories(prefix);
      RunOptions options = Options(*wine, unprivileged);
      if (unprivileged && testing_support::RunningAsRoot()) {
        ASSERT_EQ(Run({"/bin/chown", "nobody", prefix.string()}).status, 0);
      }
      ASSERT_EQ(Run({SearchPath("wineserver"), "-p"}, options).status, 0)
          << "wineserver did not start";
      RunResult boot = Run({wine->command[0], "wineboot", "--init"}, options);
      ASSERT_EQ(boot.status, 0) << "could not make the Wine prefix " << prefix;
    }
  }
  void TearDown() override {
    for (bool unprivileged : {false, true}) {
      std::optional<Target> wine = WineTarget(unprivileged);
      if (!wine) return;
      Run({SearchPath("wineserver"), "-k"}, Options(*wine, unprivileged));
    }
  }

 private:
  static RunOptions Options(const Target& wine, bool unprivileged) {
    RunOptions options;
    options.environment = wine.environment;
    options.discard_output = true;
    options.unprivileged = unprivileged;
    return options;
  }
};

const ::testing::Environment* const kWine =
    ::testing::AddGlobalTestEnvironment(new WineEnvironment);

// Empties the target's folder for a case: the native one is made anew; Wine's
// drive C is opened up again and loses the counter files.
void ResetFolder(const Target& target) {
  if (target.name == "native") {
    if (fs::exists(target.folder)) fs::permissions(target.folder, fs::perms::all);
    fs::remove_all(target.folder);
    fs::create_directories(target.folder);
    fs::permissions(target.folder, fs::perms::all);
  } else {
    fs::permissions(target.folder, fs::perms::all);
    fs::remove(target.counter_file());
    fs::remove(target.temp_file());
  }
}

class ProgramTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "native") {
      target_ = NativeTarget();
    } else {
      ASSERT_FALSE(SearchPath("wine").empty())
          << "the Windows program was built, but wine is missing";
      target_ = *WineTarget();
    }
    ResetFolder(target_);
  }
  void TearDown() override {
    if (!target_.folder.empty() && target_.name == "native" && fs::exists(target_.folder)) {
      fs::permissions(target_.folder, fs::perms::all);
    }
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
    {"window then junk",
     "12\nfoo bar baz qux",
     {"1", "2", "%0A", "f", "o", "o", "%20", "b", "a", "r", "%20"},
     "13"},
    {"high bytes", "9\xFF\x80", {"9", "%FF", "%80"}, "10"},
};

TEST_P(ProgramTest, CounterFileTable) {
  for (const TableCase& c : kTable) {
    SCOPED_TRACE(c.what);
    ResetFolder(target_);
    if (c.before) WriteFile(target_.counter_file(), *c.before);
    RunResult r = target_.Hit();
    EXPECT_EQ(r.out, Elements(c.shown));
    EXPECT_EQ(r.status, 0);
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

TEST_P(ProgramTest, WriteFailureKeepsTheOldCount) {
  WriteFile(target_.counter_file(), "41");
  RunOptions full_disk;
  full_disk.file_size_limit = 0;  // no file may grow: as a full disk, but for this run alone
  RunResult r = target_.Hit(full_disk);
  EXPECT_EQ(r.out, ElementsOf("41") + kWriteFailed);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(target_.counter_file()), "41");
  EXPECT_FALSE(fs::exists(target_.temp_file()));
  // Once there is room again, counting goes on from the same number.
  EXPECT_EQ(target_.Hit().out, ElementsOf("41"));
  EXPECT_EQ(ReadFile(target_.counter_file()), "42");
}

// Many runs let go at once: each must see its own number, and none be lost.
TEST_P(ProgramTest, ConcurrentRunsCountEveryHit) {
  const int runs = target_.name == "native" ? 64 : 16;
  const long long start = 1000;
  WriteFile(target_.counter_file(), std::to_string(start));
  std::vector<std::unique_ptr<Child>> children;
  std::vector<std::string> argv = target_.command;
  RunOptions options;
  options.environment = target_.environment;
  for (int i = 0; i < runs; ++i) children.push_back(std::make_unique<Child>(argv, options));
  for (auto& child : children) child->Release();
  std::set<long long> shown;
  for (auto& child : children) {
    RunResult r = child->Finish();
    EXPECT_EQ(r.status, 0) << r.out;
    std::optional<long long> value = ShownValue(r.out);
    ASSERT_TRUE(value) << r.out;
    shown.insert(*value);
  }
  EXPECT_EQ(shown.size(), static_cast<size_t>(runs)) << "two runs showed the same number";
  EXPECT_EQ(*shown.begin(), start);
  EXPECT_EQ(*shown.rbegin(), start + runs - 1);
  EXPECT_EQ(ReadFile(target_.counter_file()), std::to_string(start + runs));
}

std::vector<std::string> Targets() {
  if (WindowsProgramBuilt()) return {"native", "wine"};
  return {"native"};
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramTest, ::testing::ValuesIn(Targets()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// Failures that need the file system set up against the program. File rights
// only bind an unprivileged account, so these runs drop to "nobody" when the
// tests run as root.
struct FailureCase {
  const char* what;
  bool native_only;  // for what cannot be set up under Wine
  std::optional<std::string> before;
  fs::perms file_mode;
  fs::perms folder_mode;
  bool remove_folder;
  RunOptions options;
  std::string out;
  int status;
  std::optional<std::string> after;  // nullopt: still no counter file
};

RunOptions Unprivileged(int umask = -1, long long file_size_limit = -1) {
  RunOptions options;
  options.unprivileged = true;
  options.umask = umask;
  options.file_size_limit = file_size_limit;
  return options;
}

constexpr fs::perms kReadWrite = fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::group_write |
                                 fs::perms::others_read | fs::perms::others_write;
constexpr fs::perms kReadOnly =
    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
constexpr fs::perms kWriteOnly =
    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
constexpr fs::perms kClosedFolder = fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec;

const FailureCase kFailures[] = {
    // Native only: drive C does not go missing.
    {"missing folder: the file cannot be created", true, std::nullopt, kReadWrite, fs::perms::all,
     true, Unprivileged(), kCreateFailed, 1, std::nullopt},
    {"folder closed to new files: the file cannot be created", false, std::nullopt, kReadWrite,
     kClosedFolder, false, Unprivileged(), kCreateFailed, 1, std::nullopt},
    // Native only: under Wine the file is made by wineserver, with its own umask.
    {"created but not readable (umask 777)", true, std::nullopt, kReadWrite, fs::perms::all, false,
     Unprivileged(0777), kOpenFailed, 1, "1"},
    {"existing file that cannot be read is never emptied", false, "41", kWriteOnly, fs::perms::all,
     false, Unprivileged(), kOpenFailed, 1, "41"},
    {"read-only file in a writable folder is not replaced", false, "41", kReadOnly, fs::perms::all,
     false, Unprivileged(), ElementsOf("41") + kRewriteOpenFailed, 1, "41"},
    {"read-only file in a closed folder", false, "41", kReadOnly, kClosedFolder, false,
     Unprivileged(), ElementsOf("41") + kRewriteOpenFailed, 1, "41"},
    {"closed folder, writable file: rewritten in place", false, " 42\r\n", kReadWrite,
     kClosedFolder, false, Unprivileged(), Elements({"%20", "4", "2", "%0D", "%0A"}), 0, "43"},
    {"closed folder, writable file: the count grows a digit", false, "9", kReadWrite, kClosedFolder,
     false, Unprivileged(), ElementsOf("9"), 0, "10"},
    {"closed folder, writable file: wraps", false, "2147483647", kReadWrite, kClosedFolder, false,
     Unprivileged(), ElementsOf("2147483647"), 0, "-2147483648"},
    {"closed folder and a full disk", false, "41", kReadWrite, kClosedFolder, false,
     Unprivileged(-1, 0), ElementsOf("41") + kWriteFailed, 1, "41"},
};

class FailureTest : public ::testing::TestWithParam<std::string> {};

TEST_P(FailureTest, FailuresKeepTheCountAndSaySo) {
  if (GetParam() == "wine") {
    ASSERT_FALSE(SearchPath("wine").empty())
        << "the Windows program was built, but wine is missing";
  }
  const Target target = GetParam() == "native" ? NativeTarget() : *WineTarget(true);
  for (const FailureCase& c : kFailures) {
    if (c.native_only && target.name != "native") continue;
    SCOPED_TRACE(c.what);
    ResetFolder(target);
    if (c.before) {
      WriteFile(target.counter_file(), *c.before);
      fs::permissions(target.counter_file(), c.file_mode);
    }
    fs::permissions(target.folder, c.folder_mode);
    if (c.remove_folder) fs::remove_all(target.folder);
    // Twice: a failed run changes nothing, so the next one fails the same way.
    for (int run = 0; run < (c.status == 0 ? 1 : 2); ++run) {
      RunResult r = target.Hit(c.options);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.status, c.status);
    }
    if (fs::exists(target.folder)) fs::permissions(target.folder, fs::perms::all);
    EXPECT_EQ(ReadFile(target.counter_file()), c.after);
    EXPECT_FALSE(fs::exists(target.temp_file()));
    if (c.before && c.status == 0) {
      EXPECT_EQ(fs::status(target.counter_file()).permissions(), c.file_mode)
          << "the rewrite changed the file's rights";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, FailureTest, ::testing::ValuesIn(Targets()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

TEST(NativeProgram, ReplacementKeepsModeOwnerAndGroup) {
  const Target target = NativeTarget();
  ResetFolder(target);
  WriteFile(target.counter_file(), "5");
  const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  fs::permissions(target.counter_file(), mode);
  struct stat before;
  ASSERT_EQ(stat(target.counter_file().c_str(), &before), 0);
  if (testing_support::RunningAsRoot()) {
    // The case that matters: an administrator's run must leave the file to
    // the web server's account that owns it.
    ASSERT_EQ(chown(target.counter_file().c_str(), 65534, 65534), 0);
    before.st_uid = before.st_gid = 65534;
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

// Runs killed at random moments, the rewrite included: the file must hold the
// old value or the new one after every kill, and counting goes on from there.
TEST(NativeProgram, KilledRunsLeaveTheOldOrTheNewValue) {
  const Target target = NativeTarget();
  ResetFolder(target);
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
        << "after kill " << i << " the file holds \"" << now.value_or("(none)") << "\", not "
        << value << " or " << value + 1;
    value = std::stoll(*now);
  }
  RecordProperty("killed", killed);
  EXPECT_GT(killed, 30) << "too few runs were killed to mean anything";
  EXPECT_EQ(target.Hit().out, ElementsOf(std::to_string(value)));
  EXPECT_FALSE(fs::exists(target.temp_file())) << "a later run must clear a killed run's file";
}

}  // namespace
