// Every file call a hit run makes, made to fail in turn, each in a run of its
// own: the counter file must hold the old count or the new one afterwards,
// never anything else, and each fault must give the outcome it calls for. The
// same runs are killed at each call in turn, a run is stopped while it holds
// the lock, and a power cut follows a run that said its count was stored.
//
// The program is a dynamically linked build of the same sources, with
// faults/inject.cc preloaded. A first run of each fixture traces the calls;
// then each call found (the first, second, ... of each kind) is failed, with
// each errno that changes what the program does.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "files.h"
#include "loop_mount.h"
#include "markup.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// The power cuts' file systems are mounted in a namespace of the process's
// own, entered before any thread starts.
[[maybe_unused]] const bool kPrivateMounts = PrivateMountNamespace();

const fs::path kCounterDirectory = FAULTS_COUNTER_DIRECTORY;
const fs::path kCounter = kCounterDirectory / "Counter.Txt";
const fs::path kTemp = kCounterDirectory / "Counter.Txt.tmp";
const std::string kDirectoryName = kCounterDirectory.filename();
const std::string kCounterName = "Counter.Txt";
const std::string kTempName = "Counter.Txt.tmp";
const std::string kLockName = "Counter.Txt.lock";
// A file that a run by root makes unnamed, before it is given its name.
const std::string kUnnamed = "(unnamed)";

struct Fixture {
  const char* what;
  std::optional<std::string> before = std::nullopt;  // nullopt: no counter file yet
  bool closed_directory = false;     // the directory refuses new files: rewrite in place
  bool owned_by_nobody = false;      // so that a run by root gives the replacement away
  bool owned_by_root = false;        // and a run by nobody could not: rewrite in place
  bool leftover_temp = false;        // a killed run's temporary file is there
  bool network_file_system = false;  // the counter file seems to be on NFS
  bool lock_file = false;            // a lock file made in advance, which any run may write
  std::string shown;                 // the counter text the run shows
  // What the file may hold when the new count was not stored: its old bytes,
  // or, for a file not there before, none or a new file, empty or holding
  // "1" (each shows 1 next time).
  std::vector<std::optional<std::string>> old_states;
  std::string next;  // the count that must be stored on success
  // Calls ("KIND WHAT") that an unfaulted run must make in this order, with
  // others between them: what makes the count durable, and when.
  std::vector<std::string> durable;
};

// A replacement: the new text synced before the rename, the directory synced
// after it, once both parts of the lock are let go (the lock file closed,
// the directory unlocked) and before the page gets its output.
const std::vector<std::string> kReplacementOrder = {
    "pwrite " + kTempName, "fsync " + kTempName,      "rename " + kTempName,
    "close " + kLockName,  "flock " + kDirectoryName, "fsync " + kDirectoryName,
    "write stdout"};
// In place: the new text written under the lock, the file flushed once the
// lock is let go, so that runs that come together share the flush, and
// before the page gets its output. Before its flush the run waits, holding
// nothing, for other runs' writes of the file already under way, which the
// flush would otherwise wait for with the file's page locked against the
// next run's write.
// (A run that may not make the lock file has the directory's lock alone, on
// a local file system.)
const std::vector<std::string> kInPlaceOrder = {"pwrite " + kCounterName, "flock " + kDirectoryName,
                                                "sync_file_range " + kCounterName,
                                                "fsync " + kCounterName, "write stdout"};

const Fixture kFixtures[] = {
    {.what = "count of 41",
     .before = "41",
     .shown = "41",
     .old_states = {"41"},
     .next = "42",
     .durable = kReplacementOrder},
    {.what = "no counter file yet",
     .shown = "1",
     .old_states = {std::nullopt, "", "1"},
     .next = "2",
     .durable = kReplacementOrder},
    {.what = "closed directory, a text as long as the old, in place",
     .before = "41",
     .closed_directory = true,
     .shown = "41",
     .old_states = {"41"},
     .next = "42",
     .durable = kInPlaceOrder},
    // Longer: the file is extended with zero bytes and that is synced before
    // the new text goes in, all under the lock; the text's own flush comes
    // after it.
    {.what = "closed directory, a longer text in place",
     .before = "99",
     .closed_directory = true,
     .shown = "99",
     .old_states = {"99"},
     .next = "100",
     .durable = {"ftruncate " + kCounterName, "fsync " + kCounterName, "pwrite " + kCounterName,
                 "flock " + kDirectoryName, "sync_file_range " + kCounterName,
                 "fsync " + kCounterName, "write stdout"}},
    // Shorter: the text, padded with zero bytes, is synced before the cut,
    // under the lock; the count is on the disk then, and needs no other flush.
    {.what = "closed directory, a shorter text in place",
     .before = "-10",
     .closed_directory = true,
     .shown = "-10",
     .old_states = {"-10"},
     .next = "-9",
     .durable = {"pwrite " + kCounterName, "fsync " + kCounterName, "ftruncate " + kCounterName,
                 "write stdout"}},
    // On a network file system the next run may be on another machine,
    // which sees the new text only once it is flushed: the flush comes
    // before the lock goes. Only the lock file keeps those runs out, so it
    // is made in advance (without it the run fails:
    // OnANetworkFileSystemARunWithoutTheLockFileFails).
    {.what = "closed directory on NFS, in place",
     .before = "41",
     .closed_directory = true,
     .network_file_system = true,
     .lock_file = true,
     .shown = "41",
     .old_states = {"41"},
     .next = "42",
     .durable = {"pwrite " + kCounterName, "fsync " + kCounterName, "flock " + kDirectoryName,
                 "write stdout"}},
    // Only a run by root changes owners; for any other account this is the
    // first fixture again.
    {.what = "count of 7 owned by nobody",
     .before = "7",
     .owned_by_nobody = true,
     .shown = "7",
     .old_states = {"7"},
     .next = "8",
     .durable = kReplacementOrder},
    {.what = "a killed run's temporary file is there",
     .before = "41",
     .leftover_temp = true,
     .shown = "41",
     .old_states = {"41"},
     .next = "42",
     .durable = {"unlink " + kTempName, "pwrite " + kTempName, "fsync " + kTempName,
                 "rename " + kTempName, "fsync " + kDirectoryName, "write stdout"}},
    // Run by nobody, the file root's: a replacement could not keep its
    // owner, so none is made.
    {.what = "another account's file in a writable directory, in place",
     .before = "5",
     .owned_by_root = true,
     .shown = "5",
     .old_states = {"5"},
     .next = "6",
     .durable = kInPlaceOrder},
};

struct Call {
  std::string kind;
  int n;
  std::string what;
};

bool RunByNobody(const Fixture& f) { return f.closed_directory || f.owned_by_root; }

void SetUpFixture(const Fixture& f) {
  ResetDirectory(kCounterDirectory);
  if (f.before) {
    WriteFile(kCounter, *f.before);
    fs::permissions(kCounter, kReadWrite);
  }
  if (f.owned_by_nobody && RunningAsRoot()) {
    ASSERT_EQ(chown(kCounter.c_str(), Nobody().uid, Nobody().gid), 0);
  }
  if (f.leftover_temp) WriteFile(kTemp, "99");
  if (f.lock_file) {
    WriteFile(kCounterDirectory / kLockName, "");
    fs::permissions(kCounterDirectory / kLockName, kReadWrite);
  }
  if (f.closed_directory) fs::permissions(kCounterDirectory, kClosedDirectory);
}

RunResult Hit(bool by_nobody, const std::vector<std::string>& environment) {
  static const fs::path bin = kCounterDirectory.string() + "-bin";
  static const std::string program = StageForAnyAccount(FAULTS_PROGRAM, bin);
  static const std::string library = StageForAnyAccount(FAULTS_LIBRARY, bin);
  RunOptions options;
  options.unprivileged = by_nobody;
  options.environment = environment;
  options.environment.push_back("LD_PRELOAD=" + library);
  options.time_limit_ms = 30000;
  return testing_support::Run({program}, options);
}

RunResult Hit(const Fixture& f, std::vector<std::string> environment) {
  if (f.network_file_system) environment.push_back("HC_FAULT_FSTYPE=" + std::to_string(0x6969));
  return Hit(RunByNobody(f), environment);
}

std::vector<Call> Trace(const Fixture& f) {
  SetUpFixture(f);
  fs::path trace = fs::temp_directory_path() / ("hit-counter-trace-" + std::to_string(getpid()));
  fs::remove(trace);
  RunResult r = Hit(f, {"HC_FAULT_TRACE=" + trace.string()});
  EXPECT_EQ(r.status, 0) << "the run without faults failed: " << r.out << r.err;
  std::vector<Call> calls;
  std::ifstream in(trace);
  Call call;
  while (in >> call.kind >> call.n >> call.what) calls.push_back(call);
  fs::remove(trace);
  return calls;
}

// The errnos worth trying for a call: the ones the program tells apart.
std::vector<int> ErrnosFor(const std::string& kind, const std::string& what) {
  // A file system that makes no unnamed files: the file is made under its name.
  if (kind == "open" && what == kUnnamed) return {EACCES, ENOENT, EIO, EOPNOTSUPP};
  if (kind == "open" || kind == "stat") return {EACCES, ENOENT, EIO};
  // EEXIST: another run named its file first. ENOENT: no right to name it by
  // its descriptor (then by its name in /proc); EPERM: no right to name it
  // at all (then it is made under its name).
  if (kind == "link") return {EEXIST, ENOENT, EPERM, EIO};
  if (kind == "pwrite") return {ENOSPC, EIO};
  if (kind == "sync_file_range") return {EIO, ENOSYS};
  // EPERM: not allowed, which only means that the count goes in place.
  if (kind == "fchown" || kind == "rename" || kind == "unlink") return {EPERM, EIO};
  return {EIO};
}

enum class Outcome {
  kCounts,             // status 0, the new count stored and shown
  kFailsKeepingCount,  // status 1 and a message, the old count kept
  kFailsAfterStoring,  // status 1 and a message, though the new count is in the file
};

const char* Name(Outcome o) {
  switch (o) {
    case Outcome::kCounts:
      return "counts";
    case Outcome::kFailsKeepingCount:
      return "fails, old count kept";
    case Outcome::kFailsAfterStoring:
      return "fails, new count in the file";
  }
  return "?";
}

// Whether an unfaulted run of the fixture replaces the file.
bool Replaces(const Fixture& f) {
  for (const std::string& call : f.durable) {
    if (call.starts_with("rename ")) return true;
  }
  return false;
}

// Where a call stands in its trace, as far as its outcome depends on it.
struct Place {
  bool first_open_of_file = false;  // the first open of its file in the run
  bool after_unlock = false;        // the directory's lock has been let go
  bool locked = false;              // the directory's lock has been taken
};

// What a fault must lead to, call by call.
Outcome Expected(const Fixture& f, const Call& c, int error, const Place& place) {
  const bool temp = c.what == kTempName;
  const bool counter = c.what == kCounterName;
  const bool unnamed = c.what == kUnnamed;
  // The output itself; a link that cannot be read is no link; attributes
  // that cannot be listed are none; a directory whose right to be written
  // cannot be had is taken for one that may not be: in place.
  // A file system whose kind cannot be told is taken for a network one: the
  // flush under the lock. A file's facts that statx cannot give, fstat does.
  // (The directory's file system is asked only by a run without the lock
  // file: unknown, it may be shared with other machines, whose runs only the
  // lock file keeps out.)
  if (c.kind == "fstatfs" && c.what == kDirectoryName) return Outcome::kFailsKeepingCount;
  if (c.kind == "write" || c.kind == "readlink" || c.kind == "flistxattr" ||
      c.kind == "faccessat" || c.kind == "fstatfs" || c.kind == "statx") {
    return Outcome::kCounts;
  }
  // A file that root has just made is given to the accounts that count
  // there: the sibling's (a stat of the lock file or the counter file) or,
  // without one, the directory's, as the walk found them, while it is still
  // unnamed; if any of that fails, the file stays root's, and still counts
  // for root.
  if ((c.kind == "stat" || c.kind == "fchown" || c.kind == "fchmod") &&
      (c.what == kLockName || counter || unnamed)) {
    return Outcome::kCounts;
  }
  // Then it is named. A name another run made meanwhile is that run's file,
  // opened instead (none here: the run fails). Without the right to name it
  // by its descriptor, its name in /proc serves; without the right to name
  // it at all, it is made under its name.
  if (c.kind == "link") {
    return error == ENOENT || error == EPERM ? Outcome::kCounts : Outcome::kFailsKeepingCount;
  }
  // The first of each takes the lock; the second flock lets it go early, and
  // closing the directory lets it go all the same.
  if (c.kind == "flock" || c.kind == "fcntl") {
    return c.n == 1 ? Outcome::kFailsKeepingCount : Outcome::kCounts;
  }
  // A close that can lose data is the temporary file's before its rename;
  // the others come after reading, after the data is on the disk, or (a
  // replacement given up) on a temporary file that is thrown away.
  if (c.kind == "close")
    return temp && Replaces(f) ? Outcome::kFailsKeepingCount : Outcome::kCounts;
  // A flush once the lock is let go comes after the new count is in the
  // file: it stays there, but the run may not say it is stored.
  if (c.kind == "fsync") {
    return place.after_unlock ? Outcome::kFailsAfterStoring : Outcome::kFailsKeepingCount;
  }
  // The wait before that flush reports a failed write of the file's data,
  // which the flush would then no longer see: the same failure as the
  // flush's. A kernel or a sandbox without the call leaves it to the flush.
  if (c.kind == "sync_file_range") {
    return error == ENOSYS || error == EPERM ? Outcome::kCounts : Outcome::kFailsAfterStoring;
  }
  if (c.kind == "open") {
    // The shadow group file, which a run by root reads before it takes on
    // another account: no directory here is one that its group may write,
    // so nothing goes by it.
    if (c.what == "gshadow") return Outcome::kCounts;
    // The counter's directory is opened for reading at once where it may
    // be read; refused that, it is held for searching, and opened for
    // reading from there (the open that then fails as the first did).
    if (c.what == kDirectoryName && place.first_open_of_file && error == EACCES) {
      return Outcome::kCounts;
    }
    // No room for a temporary file: in place.
    if (temp && error == EACCES) return Outcome::kCounts;
    // A file system that makes no unnamed files: the file is made under its
    // name. No right to make the lock file: as below. No right to make the
    // counter file, or no directory: no count.
    if (unnamed && error == EOPNOTSUPP) return Outcome::kCounts;
    if (unnamed && error == EACCES && !place.locked) return Outcome::kCounts;
    // No right to the lock file: the lock on this machine alone, where that
    // keeps out every run (on NFS it does not: no count). No lock file at
    // the first look (there is none yet): one is made.
    if (c.what == kLockName && error == EACCES) {
      return f.network_file_system ? Outcome::kFailsKeepingCount : Outcome::kCounts;
    }
    if (c.what == kLockName && error == ENOENT && place.first_open_of_file) {
      return Outcome::kCounts;
    }
    // No counter file: one is made. (A first open refused the right to
    // write asks again for reading, which finds no file all the same.)
    if (counter && (error == ENOENT || error == EACCES) && !f.before && place.first_open_of_file) {
      return Outcome::kCounts;
    }
    return Outcome::kFailsKeepingCount;
  }
  // A leftover temporary file that may not be removed, a rename or an owner
  // that is not allowed: the count goes in place. The run's own temporary
  // file that cannot be removed again is a failure, said out loud.
  if ((c.kind == "unlink" && c.n == 1 && f.leftover_temp) || c.kind == "rename" ||
      c.kind == "fchown") {
    return error == EPERM ? Outcome::kCounts : Outcome::kFailsKeepingCount;
  }
  // The "1" of a new file is not looked at: an empty file reads as "1" too.
  if (c.kind == "pwrite" && (counter || unnamed) && !f.before && c.n == 1) return Outcome::kCounts;
  return Outcome::kFailsKeepingCount;  // read, fstat, ftruncate, fchmod, pwrite
}

bool Stored(const Fixture& f, const std::optional<std::string>& after) {
  // Exactly the new text, or (in place) the new text followed by zero bytes,
  // which end the counter text.
  return after && CounterTextOf(*after) == f.next &&
         after->find_first_not_of('\0', f.next.size()) == std::string::npos;
}

bool Old(const Fixture& f, const std::optional<std::string>& after) {
  for (const auto& state : f.old_states) {
    if (after == state) return true;
    // The old text followed by zero bytes, as an in-place rewrite leaves it
    // once it has extended the file: it still reads as the old count.
    if (after && state && f.closed_directory && after->starts_with(*state) &&
        after->find_first_not_of('\0', state->size()) == std::string::npos) {
      return true;
    }
  }
  return false;
}

// The durable calls of `calls` come in the fixture's order, and no write to
// a file follows its last sync.
void ExpectDurableOrder(const Fixture& f, const std::vector<Call>& calls) {
  size_t next = 0;
  for (const Call& c : calls) {
    if (next < f.durable.size() && c.kind + " " + c.what == f.durable[next]) ++next;
  }
  EXPECT_EQ(next, f.durable.size())
      << "the calls that make the count durable are missing or out of order; first missing: "
      << (next < f.durable.size() ? f.durable[next] : "");
  for (const std::string& file : {kCounterName, kTempName}) {
    int last_sync = -1;
    int last_write = -1;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].what != file) continue;
      if (calls[i].kind == "fsync") last_sync = static_cast<int>(i);
      if (calls[i].kind == "pwrite" && !(file == kCounterName && !f.before && calls[i].n == 1)) {
        last_write = static_cast<int>(i);
      }
    }
    if (last_write >= 0) {
      EXPECT_GT(last_sync, last_write) << file << " written after its last sync";
    }
  }
}

TEST(Faults, EveryFailingCallGivesItsOutcome) {
  std::ostringstream table;
  table << "| fixture | failing call | errno | must | status | counter file after | output after "
           "the digits |\n"
        << "|---|---|---|---|---:|---|---|\n";
  int runs = 0;
  for (const Fixture& f : kFixtures) {
    if (f.owned_by_root && !RunningAsRoot()) continue;  // needs a second account
    SCOPED_TRACE(f.what);
    std::vector<Call> calls = Trace(f);
    ASSERT_FALSE(calls.empty()) << "the preloaded library saw no calls";
    ExpectDurableOrder(f, calls);
    // A file whose times were read gets a fresh timestamp at its next write,
    // which dirties its inode: every flush would then commit the journal too.
    for (const Call& call : calls) {
      EXPECT_FALSE(call.kind == "fstat" && call.what == kCounterName)
          << "the counter file's times were asked for (fstat #" << call.n << ")";
    }
    const std::string shown = ElementsOf(f.shown);
    std::set<std::string> opened;
    bool locked = false;
    bool unlocked = false;
    for (const Call& call : calls) {
      Place place;
      if (call.kind == "open") place.first_open_of_file = opened.insert(call.what).second;
      place.after_unlock = unlocked;
      place.locked = locked;
      if (call.kind == "flock" && call.n == 1) locked = true;
      if (call.kind == "flock" && call.n == 2) unlocked = true;
      for (int error : ErrnosFor(call.kind, call.what)) {
        std::string fault = call.kind + ":" + std::to_string(call.n) + ":" + std::to_string(error);
        SCOPED_TRACE(fault + " (" + call.what + ")");
        const Outcome must = Expected(f, call, error, place);
        SetUpFixture(f);
        // A file system whose kind cannot be told is taken for a network
        // one: the flush of the count comes before the lock goes. What the
        // run does is seen in its trace, since either order counts.
        const bool kind_unknown = call.kind == "fstatfs" && call.what == kCounterName;
        const fs::path trace =
            fs::temp_directory_path() / ("hit-counter-fault-trace-" + std::to_string(getpid()));
        fs::remove(trace);
        std::vector<std::string> environment = {"HC_FAULT=" + fault};
        if (kind_unknown) environment.push_back("HC_FAULT_TRACE=" + trace.string());
        RunResult r = Hit(f, environment);
        ++runs;
        if (kind_unknown) {
          Fixture flushed_under_the_lock = f;
          flushed_under_the_lock.durable = {"pwrite " + kCounterName, "fsync " + kCounterName,
                                            "flock " + kDirectoryName, "write stdout"};
          std::vector<Call> faulted;
          std::ifstream in(trace);
          Call traced;
          while (in >> traced.kind >> traced.n >> traced.what) faulted.push_back(traced);
          fs::remove(trace);
          ExpectDurableOrder(flushed_under_the_lock, faulted);
          for (const Call& made : faulted) {
            EXPECT_NE(made.kind, "sync_file_range") << "the flush was left for after the lock";
          }
        }
        fs::permissions(kCounterDirectory, fs::perms::all);
        std::optional<std::string> after = ReadFile(kCounter);
        const bool stored = Stored(f, after);
        const bool old = Old(f, after);
        // A temporary file stays only where its removal was the fault (the
        // run's own, which it then said it could not remove), or where it is
        // a killed run's leftover, untouched, which the run did not get to
        // or could not use.
        if (f.leftover_temp && fs::exists(kTemp)) {
          EXPECT_EQ(ReadFile(kTemp), "99") << "the run left a temporary file of its own";
        } else if (!(call.kind == "unlink" && call.what == kTempName)) {
          EXPECT_FALSE(fs::exists(kTemp)) << "a temporary file was left behind";
        }

        std::string message;
        switch (must) {
          case Outcome::kCounts: {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_TRUE(stored) << "the file holds " << Describe(after);
            bool stdout_failed = call.kind == "write" && call.what == "stdout";
            EXPECT_EQ(r.out, stdout_failed ? "" : shown);
            EXPECT_EQ(r.err, "");
            break;
          }
          case Outcome::kFailsKeepingCount:
          case Outcome::kFailsAfterStoring: {
            EXPECT_EQ(r.status, 1);
            if (must == Outcome::kFailsKeepingCount) {
              EXPECT_TRUE(old) << "the file changed to " << Describe(after);
            } else {
              EXPECT_TRUE(stored) << "the file holds " << Describe(after);
            }
            const std::string messages[] = {kCreateFailed, kOpenFailed, kReadFailed,
                                            shown + kRewriteOpenFailed, shown + kWriteFailed};
            bool known = false;
            for (const std::string& m : messages) known = known || r.out == m;
            EXPECT_TRUE(known) << "unexpected output: " << r.out;
            EXPECT_TRUE(IsErrorLineFor(r.err, kCounterDirectory.string()))
                << "no error line naming the file and a reason: " << r.err;
            message = r.out.starts_with(shown) ? r.out.substr(shown.size()) : r.out;
            break;
          }
        }
        table << "| " << f.what << " | " << call.kind << " #" << call.n << " (" << call.what
              << ") | " << strerrorname_np(error) << " | " << Name(must) << " | " << r.status
              << " | " << Describe(after)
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

// A run killed as it makes each call in turn: the file holds the old count or
// the new one, and the next run counts on from it and clears what was left.
TEST(Faults, ARunKilledAtAnyCallLeavesTheOldOrTheNewCount) {
  for (const Fixture& f : kFixtures) {
    if (f.owned_by_root && !RunningAsRoot()) continue;
    SCOPED_TRACE(f.what);
    std::vector<Call> calls = Trace(f);
    for (const Call& call : calls) {
      SCOPED_TRACE(call.kind + " #" + std::to_string(call.n) + " (" + call.what + ")");
      SetUpFixture(f);
      RunResult r = Hit(f, {"HC_FAULT=" + call.kind + ":" + std::to_string(call.n) + ":kill"});
      EXPECT_EQ(r.signal, SIGKILL);
      fs::permissions(kCounterDirectory, fs::perms::all);
      std::optional<std::string> after = ReadFile(kCounter);
      const bool stored = Stored(f, after);
      ASSERT_TRUE(stored || Old(f, after)) << "the file holds " << Describe(after);
      if (f.closed_directory) fs::permissions(kCounterDirectory, kClosedDirectory);
      RunResult next = Hit(f, {});
      EXPECT_EQ(next.status, 0) << next.out << next.err;
      EXPECT_EQ(next.out, ElementsOf(stored                     ? f.next
                                     : after && !after->empty() ? CounterTextOf(*after)
                                                                : "1"));
      fs::permissions(kCounterDirectory, fs::perms::all);
      EXPECT_FALSE(fs::exists(kTemp)) << "the next run left the killed run's temporary file";
    }
  }
}

// The package's set-up, with "nobody" and its group for the web server's
// account and group: the counter directory root's, entered by that group
// and written by no one else (0750), and the files that are there the web
// server account's, closed to others (0640).
void SetUpPackageLayout(bool counter_file, bool lock_file) {
  ResetDirectory(kCounterDirectory);
  const Account nobody = Nobody();
  if (counter_file) WriteFile(kCounter, "41");
  if (lock_file) WriteFile(kCounterDirectory / kLockName, "");
  for (const fs::path& file : {kCounter, kCounterDirectory / kLockName}) {
    if (!fs::exists(file)) continue;
    ASSERT_EQ(chown(file.c_str(), nobody.uid, nobody.gid), 0);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  }
  ASSERT_EQ(chown(kCounterDirectory.c_str(), 0, nobody.gid), 0);
  ASSERT_EQ(chmod(kCounterDirectory.c_str(), 0750), 0);
}

// Whether "nobody", with its own group alone, may open `file` to read and
// write it, as the web server's runs open the counter file and the lock file.
bool NobodyMayWrite(const fs::path& file) {
  const Account nobody = Nobody();
  pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(nobody.gid) != 0 || setuid(nobody.uid) != 0) _exit(2);
    _exit(open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK) >= 0 ? 0 : 1);
  }
  int status = -1;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

std::string OwnerAndMode(const fs::path& file) {
  struct stat st;
  if (lstat(file.c_str(), &st) != 0) return "(none)";
  char text[64];
  snprintf(text, sizeof text, "%u:%u %04o", static_cast<unsigned>(st.st_uid),
           static_cast<unsigned>(st.st_gid), static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// An administrator's run, as root, in the package's set-up, that has to make
// the counter file, the lock file or both, killed at each of its calls in
// turn (the moment right after a file is made included): a file it leaves
// must never be one that the web server's account may not open, which would
// lock that account out for good. Each file appears under its name only once
// it is the web server's; the account's next run counts on.
TEST(Faults, ARootRunKilledWhileMakingAFileLeavesItToTheWebServer) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root and a second account";
  const fs::path lock = kCounterDirectory / kLockName;
  struct Case {
    const char* what;
    bool counter_file;
    bool lock_file;
  };
  for (const Case& c : {Case{"no counter file", false, true}, Case{"no lock file", true, false},
                        Case{"neither file", false, false}}) {
    SCOPED_TRACE(c.what);
    SetUpPackageLayout(c.counter_file, c.lock_file);
    const fs::path trace =
        fs::temp_directory_path() / ("hit-counter-trace-" + std::to_string(getpid()));
    fs::remove(trace);
    RunResult traced = Hit(false, {"HC_FAULT_TRACE=" + trace.string()});
    ASSERT_EQ(traced.status, 0) << traced.out << traced.err;
    std::vector<Call> calls;
    {
      std::ifstream in(trace);
      Call call;
      while (in >> call.kind >> call.n >> call.what) calls.push_back(call);
    }
    fs::remove(trace);
    ASSERT_FALSE(calls.empty());
    for (const Call& call : calls) {
      SCOPED_TRACE(call.kind + " #" + std::to_string(call.n) + " (" + call.what + ")");
      SetUpPackageLayout(c.counter_file, c.lock_file);
      RunResult r = Hit(false, {"HC_FAULT=" + call.kind + ":" + std::to_string(call.n) + ":kill"});
      EXPECT_EQ(r.signal, SIGKILL);
      for (const fs::path& file : {kCounter, lock}) {
        if (!fs::exists(fs::symlink_status(file))) continue;
        EXPECT_TRUE(NobodyMayWrite(file)) << file.filename() << " was left " << OwnerAndMode(file)
                                          << ": the web server's account may not open it";
      }
      std::optional<std::string> after = ReadFile(kCounter);
      if (!after) continue;  // killed before it was made: only a run by root can make it
      RunResult next = Hit(true, {});
      EXPECT_EQ(next.status, 0) << next.out << next.err;
      EXPECT_EQ(next.out, ElementsOf(after->empty() ? "1" : CounterTextOf(*after)));
    }
  }
}

// The closed set-up with no lock file, which the run may not make: on a
// local file system the directory's lock keeps out every run, and the run
// counts with it alone. On a network file system (fstatfs says NFS) that
// lock keeps out nothing on the other machines that share the file: the run
// fails, says which file it needs and why, and leaves the count as it was.
// So does a run that may not write a lock file that is there.
TEST(Faults, OnANetworkFileSystemARunWithoutTheLockFileFails) {
  const fs::path lock = kCounterDirectory / kLockName;
  const std::string kNfs = "HC_FAULT_FSTYPE=" + std::to_string(0x6969);
  const std::string kWhy =
      "; the file system is not known to be local, so runs on other machines may share the "
      "counter file, and only a lock file that this account may write keeps them out\n";
  auto set_up = [&] {
    if (RunningAsRoot()) {
      SetUpPackageLayout(true, false);  // the run is nobody's, in the web server's group
    } else {
      ResetDirectory(kCounterDirectory);
      WriteFile(kCounter, "41");
      fs::permissions(kCounter, kReadWrite);
      fs::permissions(kCounterDirectory, kClosedDirectory);
    }
  };
  set_up();
  RunResult r = Hit(true, {kNfs});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kOpenFailed);
  EXPECT_EQ(r.err, "hit-counter: " + lock.string() + ": No such file or directory" + kWhy);
  EXPECT_EQ(ReadFile(kCounter), "41") << "the run counted without the lock file";
  EXPECT_FALSE(fs::exists(lock));

  // The same on a local file system: the directory's lock alone.
  set_up();
  RunResult local = Hit(true, {});
  EXPECT_EQ(local.status, 0) << local.out << local.err;
  EXPECT_EQ(local.out, ElementsOf("41"));
  EXPECT_EQ(local.err, "");
  EXPECT_EQ(ReadFile(kCounter), "42");

  // A lock file that is there, but root's, which the run may not write.
  if (!RunningAsRoot()) GTEST_SKIP() << "needs a second account to be refused the lock file";
  set_up();
  WriteFile(lock, "");
  ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
  RunResult refused = Hit(true, {kNfs});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, kOpenFailed);
  EXPECT_EQ(refused.err, "hit-counter: " + lock.string() + ": Permission denied" + kWhy);
  EXPECT_EQ(ReadFile(kCounter), "41");
  set_up();
  WriteFile(lock, "");
  ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
  RunResult local_refused = Hit(true, {});
  EXPECT_EQ(local_refused.status, 0) << local_refused.out << local_refused.err;
  EXPECT_EQ(ReadFile(kCounter), "42");
}

bool LockTaken() {
  return testing_support::Run(
             {SearchPath("flock"), "--nonblock", kCounterDirectory.string(), "true"})
             .status != 0;
}

// A run stopped while it holds the lock (SIGSTOP, a debugger, a stuck disk):
// the runs after it give up at the lock's bound and say why; once it is gone
// counting goes on exactly.
TEST(Faults, AStoppedRunHoldingTheLockNeverHangsTheNext) {
  const Fixture& f = kFixtures[0];
  SetUpFixture(f);
  static const fs::path bin = kCounterDirectory.string() + "-bin";
  RunOptions options;
  options.environment = {"LD_PRELOAD=" + StageForAnyAccount(FAULTS_LIBRARY, bin).string(),
                         "HC_FAULT=read:1:stop"};
  Child stopped({StageForAnyAccount(FAULTS_PROGRAM, bin)}, options);
  stopped.Release();
  for (int i = 0; i < 100 && !LockTaken(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(LockTaken()) << "the run did not stop holding the lock";
  RunResult r = Hit(false, {});
  EXPECT_FALSE(r.timed_out);
  EXPECT_GT(r.seconds, 4.0);
  EXPECT_LT(r.seconds, 8.0);
  EXPECT_EQ(r.out, kOpenFailed);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("locked by another process"), std::string::npos) << r.err;
  stopped.Kill(SIGKILL);
  stopped.Finish();
  EXPECT_EQ(Hit(false, {}).out, ElementsOf("41"));
  EXPECT_EQ(ReadFile(kCounter), "42");
}

// A power cut right after a run that said its count was stored, on each
// path: replaced (a directory the run may write) and in place (one it may
// not, the run by nobody), where the flush comes after the lock. The count
// must come back from the disk. The same run with its last flush left out
// (the directory's, or the file's) shows that the test can tell: the hit is
// lost.
TEST(PowerCut, AStoredHitSurvivesACut) {
  if (!RunningAsRoot()) GTEST_SKIP() << "mounting and shutting down a file system needs root";
  for (const std::string type : {"ext4", "xfs"}) {
    for (bool in_place : {false, true}) {
      for (bool skip_last_sync : {false, true}) {
        const std::string flushed = in_place ? kCounterName : kDirectoryName;
        SCOPED_TRACE(type + (in_place ? ", in place" : ", replaced") +
                     (skip_last_sync ? ", last sync (" + flushed + ") left out" : ""));
        ResetDirectory(kCounterDirectory);
        LoopMount mount(type, kCounterDirectory);
        if (!mount.mounted() && type == "xfs" && SearchPath("mkfs.xfs").empty()) {
          std::cout << "[ LEFT OUT ] XFS: " << mount.error() << "\n";
          return;
        }
        ASSERT_TRUE(mount.mounted()) << mount.error();
        auto prepare = [&] {
          fs::permissions(kCounterDirectory, fs::perms::all);
          WriteFile(kCounter, "41");
          fs::permissions(kCounter, kReadWrite);
          if (in_place) fs::permissions(kCounterDirectory, kClosedDirectory);
          ASSERT_EQ(testing_support::Run({SearchPath("sync")}).status, 0);
        };
        prepare();
        std::vector<std::string> environment;
        if (skip_last_sync) {
          // Which fsync is the last one: the trace of a run on this mount.
          const fs::path trace = kCounterDirectory.string() + ".trace";
          fs::remove(trace);
          ASSERT_EQ(Hit(in_place, {"HC_FAULT_TRACE=" + trace.string()}).status, 0);
          std::ifstream in(trace);
          Call call;
          std::string fault;
          while (in >> call.kind >> call.n >> call.what) {
            if (call.kind == "fsync" && call.what == flushed)
              fault = "fsync:" + std::to_string(call.n) + ":skip";
          }
          fs::remove(trace);
          ASSERT_FALSE(fault.empty()) << "no sync of " << flushed << " in the trace";
          environment.push_back("HC_FAULT=" + fault);
          prepare();
        }
        RunResult r = Hit(in_place, environment);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_EQ(r.out, ElementsOf("41"));
        ASSERT_TRUE(mount.CutPowerAndRemount()) << mount.error();
        std::optional<std::string> after = ReadFile(kCounter);
        if (skip_last_sync) {
          EXPECT_TRUE(after && CounterTextOf(*after) == "41")
              << "the hit survived without its last sync: this test cannot tell a lost hit; "
              << "the file holds " << Describe(after);
        } else {
          EXPECT_TRUE(after && CounterTextOf(*after) == "42")
              << "a hit reported as stored was lost: the file holds " << Describe(after);
        }
      }
    }
  }
}

}  // namespace
