// The programs under test, each with the directory that its fixed counter
// path lies in: the native build, and the 32-bit Windows build under Wine.
#ifndef HIT_COUNTER_TESTS_SUPPORT_TARGETS_H_
#define HIT_COUNTER_TESTS_SUPPORT_TARGETS_H_

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"

namespace testing_support {

enum class TargetKind {
  kNative,
  kWine,              // in a Wine prefix of the test run's own
  kWineUnprivileged,  // in a prefix owned by "nobody", for failures set up on the file system
};

struct Target {
  TargetKind kind;
  std::vector<std::string> command;
  std::filesystem::path directory;
  std::vector<std::string> environment;

  bool native() const { return kind == TargetKind::kNative; }
  std::filesystem::path counter_file() const { return directory / "Counter.Txt"; }
  std::filesystem::path temp_file() const { return directory / "Counter.Txt.tmp"; }

  // One run, with the target's environment added to `options`.
  RunResult Hit(RunOptions options = {}, const std::vector<std::string>& args = {}) const;
  // The options of a run of this target, for a Child started by hand.
  RunOptions Options(RunOptions options = {}) const;
};

// Whether the Windows program is part of this build.
bool WindowsProgramBuilt();

// The target of a kind; fails the current test when it is a Wine target and
// wine is missing.
Target TargetOf(TargetKind kind);

// The CGI form of the target's program: the same counter file, the same
// directory and environment.
Target CgiTargetOf(TargetKind kind);

// The kinds to run a suite of tests on: native, and Wine where it is built.
std::vector<TargetKind> ProgramKinds(bool unprivileged_wine = false);
std::string KindName(TargetKind kind);

// Empties the target's directory for a case: the native one is made anew;
// Wine's drive C is opened up again and loses the counter files.
void ResetTarget(const Target& target);

// Whether `err` is the one line a failed run writes for the web server's log:
// "hit-counter: FILE: REASON", FILE within the target's counter directory
// (the counter file, its temporary file or the directory itself) or, where
// given, starting with `file`; REASON not empty. Under Wine other lines may
// come before it.
bool IsErrorLine(const Target& target, const std::string& err, const std::string& file = "");

}  // namespace testing_support

#endif  // HIT_COUNTER_TESTS_SUPPORT_TARGETS_H_
