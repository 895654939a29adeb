// Every file call a hit run makes, made to fail in turn, each in a run of its
// own: the counter file must hold the old count or the new one afterwards,
// never anything else, and the run's status and message must say which.
//
// The program is a dynamically linked build of the same sources, with
// faults/inject.cc preloaded. A first run of each fixture traces the calls;
// then each call found (the first, second, ... of each kind) is failed, with
// each errno that changes what the program does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "expect.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ElementsOf;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::WriteFile;

const fs::path kFolder = FAULTS_COUNTER_FOLDER;
const fs::path kCounter = kFolder / "Counter.Txt";
const fs::path kTemp = kFolder / "Counter.Txt.tmp";

struct Fixture {
  const char* what;
  std::optional<std::string> before;  // nullopt: no counter file yet
  bool closed_folder;                 // the folder refuses new files: rewrite in place
  bool owned_by_nobody;               // so that a run by root gives the replacement away
  std::string shown;                  // the counter text the run shows
  // What the file may hold when the new count was not stored: its old bytes,
  // or, for a file not there before, none or a new file holding "1" (which
  // shows the same next time).
  std::vector<std::optional<std::string>> old_states;
  std::string next;  // the count that must be stored on success
};

const Fixture kFixtures[] = {
    {"count of 41", "41", false, false, "41", {"41"}, "42"},
    {"no counter file yet", std::nullopt, false, false, "1", {std::nullopt, "1"}, "2"},
    {"closed folder, rewritten in place", "99", true, false, "99", {"99"}, "100"},
    {"closed folder, shorter text in place", "-10", true, false, "-10", {"-10"}, "-9"},
    // Only a run by root changes owners; for any other account this is the first fixture again.
    {"count of 7 owned by nobody", "7", false, true, "7", {"7"}, "8"},
};

struct Call {
  std::string kind;
  int n;
  std::string what;
};

void SetUpFixture(const Fixture& f) {
  if (fs::exists(kFolder)) fs::permissions(kFolder, fs::perms::all);
  fs::remove_all(kFolder);
  fs::create_directories(kFolder);
  fs::permissions(kFolder, fs::perms::all);
  if (f.before) {
    WriteFile(kCounter, *f.before);
    fs::permissions(kCounter, fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::group_write |
                                  fs::perms::others_read | fs::perms::others_write);
  }
  if (f.owned_by_nobody && testing_support::RunningAsRoot()) {
    ASSERT_EQ(chown(kCounter.c_str(), 65534, 65534), 0);
  }
  if (f.closed_folder) {
    fs::permissions(kFolder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec);
  }
}

RunResult Hit(const Fixture& f, const std::vector<std::string>& environment) {
  static const fs::path bin = kFolder.string() + "-bin";
  static const std::string program = testing_support::StageForAnyAccount(FAULTS_PROGRAM, bin);
  static const std::string library = testing_support::StageForAnyAccount(FAULTS_LIBRARY, bin);
  RunOptions options;
  options.unprivileged = f.closed_folder;  // root would write the closed folder anyway
  options.environment = environment;
  options.environment.push_back("LD_PRELOAD=" + library);
  return testing_support::Run({program}, options);
}

std::vector<Call> Trace(const Fixture& f) {
  SetUpFixture(f);
  fs::path trace = fs::temp_directory_path() / ("hit-counter-trace-" + std::to_string(getpid()));
  fs::remove(trace);
  RunResult r = Hit(f, {"HC_FAULT_TRACE=" + trace.string()});
  EXPECT_EQ(r.status, 0) << "the run without faults failed: " << r.out;
  std::vector<Call> calls;
  std::ifstream in(trace);
  Call call;
  while (in >> call.kind >> call.n >> call.what) calls.push_back(call);
  fs::remove(trace);
  return calls;
}

// The errnos worth trying for a call: the ones the program tells apart.
std::vector<int> ErrnosFor(const std::string& kind) {
  if (kind == "open") return {EACCES, ENOENT, EIO};
  if (kind == "write") return {ENOSPC, EIO};
  if (kind == "fchown") return {EPERM, EIO};  // EPERM: not allowed, which is no failure
  return {EIO};
}

// The first 11 bytes up to a zero byte, as the program reads them.
std::string CounterText(const std::string& bytes) {
  std::string window = bytes.substr(0, 11);
  return window.substr(0, window.find('\0'));
}

struct Outcome {
  std::string status;
  std::string file;
  std::string out;
};

std::string Describe(const std::optional<std::string>& bytes) {
  if (!bytes) return "(no file)";
  std::string shown;
  for (char c : *bytes) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return "\"" + shown + "\"";
}

TEST(Faults, EveryFailingCallLeavesTheOldOrTheNewCountAndSaysWhich) {
  std::ostringstream table;
  table << "| fixture | failing call | errno | status | counter file after | output after the "
           "digits |\n"
        << "|---|---|---|---:|---|---|\n";
  int runs = 0;
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.what);
    std::vector<Call> calls = Trace(f);
    ASSERT_FALSE(calls.empty()) << "the preloaded library saw no calls";
    const std::string shown = ElementsOf(f.shown);
    for (const Call& call : calls) {
      for (int error : ErrnosFor(call.kind)) {
        std::string fault = call.kind + ":" + std::to_string(call.n) + ":" + std::to_string(error);
        SCOPED_TRACE(fault + " (" + call.what + ")");
        SetUpFixture(f);
        RunResult r = Hit(f, {"HC_FAULT=" + fault});
        ++runs;
        if (fs::exists(kFolder)) fs::permissions(kFolder, fs::perms::all);
        std::optional<std::string> after = ReadFile(kCounter);

        // Stored: exactly the new text, or (in place) the new text followed
        // by zero bytes, which end the counter text.
        bool stored = after && CounterText(*after) == f.next &&
                      after->find_first_not_of('\0', f.next.size()) == std::string::npos;
        bool old = false;
        for (const auto& state : f.old_states) old = old || after == state;
        EXPECT_TRUE(stored || old) << "the file holds " << Describe(after);
        EXPECT_FALSE(fs::exists(kTemp)) << "a temporary file was left behind";

        std::string message;
        if (r.status == 0) {
          EXPECT_TRUE(stored) << "status 0, but the new count is not in the file";
          bool stdout_failed = call.kind == "write" && call.what == "stdout";
          EXPECT_EQ(r.out, stdout_failed ? "" : shown);
        } else {
          EXPECT_EQ(r.status, 1);
          EXPECT_TRUE(old) << "status 1, but the file changed to " << Describe(after);
          const std::string messages[] = {
              testing_support::kCreateFailed, testing_support::kOpenFailed,
              testing_support::kReadFailed, shown + testing_support::kRewriteOpenFailed,
              shown + testing_support::kWriteFailed};
          bool known = false;
          for (const std::string& m : messages) known = known || r.out == m;
          EXPECT_TRUE(known) << "unexpected output: " << r.out;
          message = r.out.starts_with(shown) ? r.out.substr(shown.size()) : r.out;
        }
        table << "| " << f.what << " | " << call.kind << " #" << call.n << " (" << call.what
              << ") | " << strerrorname_np(error) << " | " << r.status << " | " << Describe(after)
              << (stored ? " new"
                  : old  ? " old"
                         : " NEITHER")
              << " | " << message << " |\n";
      }
    }
  }
  RecordProperty("runs", runs);
  std::ofstream(FAULT_TABLE) << table.str();
  std::cout << "fault table (" << runs << " runs): " << FAULT_TABLE << "\n";
}

}  // namespace
