#include "targets.h"

#include <gtest/gtest.h>

#include "files.h"
#include "markup.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

const std::string& Wine() {
  static const std::string wine = SearchPath("wine");
  return wine;
}

fs::path PrefixOf(TargetKind kind) {
  return kind == TargetKind::kWineUnprivileged ? WINE_PREFIX_ANY_ACCOUNT : WINE_PREFIX;
}

Target MakeTarget(TargetKind kind) {
  if (kind == TargetKind::kNative) {
    // Run from a copy beside its counter directory, which every account can reach.
    static const std::string program =
        StageForAnyAccount(NATIVE_PROGRAM, NATIVE_COUNTER_DIRECTORY "-bin");
    return {kind, {program}, NATIVE_COUNTER_DIRECTORY, {}};
  }
  // The unprivileged prefix lies under /tmp, owned by the account that
  // failure cases run as (Wine runs only in a prefix that its user owns),
  // and the program is copied where that account can reach it.
  static const std::string staged =
      StageForAnyAccount(WINDOWS_PROGRAM, WINE_PREFIX_ANY_ACCOUNT "-bin");
  const fs::path prefix = PrefixOf(kind);
  return {kind,
          {Wine(), kind == TargetKind::kWineUnprivileged ? staged : WINDOWS_PROGRAM},
          prefix / "drive_c",
          {"WINEPREFIX=" + prefix.string(), "HOME=" + prefix.string(),
           "TMPDIR=" + (prefix / "tmp").string(), "WINEDEBUG=-all",
           "WINEDLLOVERRIDES=mscoree,mshtml="}};
}

// Fresh Wine prefixes for this run of the tests, with their servers kept up
// between runs of the program so each one starts quickly.
class WineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!WindowsProgramBuilt()) return;
    for (TargetKind kind : {TargetKind::kWine, TargetKind::kWineUnprivileged}) {
      Target wine = TargetOf(kind);
      if (::testing::Test::HasFatalFailure()) return;
      fs::path prefix = PrefixOf(kind);
      fs::remove_all(prefix);
      // The Wine server keeps its socket and lock in a directory it makes
      // under TMPDIR and leaves behind: in the prefix, they go with it.
      fs::create_directories(prefix / "tmp");
      RunOptions options = ServerOptions(wine);
      if (kind == TargetKind::kWineUnprivileged && RunningAsRoot()) {
        ASSERT_EQ(Run({"/bin/chown", "nobody", prefix.string(), (prefix / "tmp").string()}).status,
                  0);
      }
      ASSERT_EQ(Run({SearchPath("wineserver"), "-p"}, options).status, 0)
          << "wineserver did not start";
      RunResult boot = Run({Wine(), "wineboot", "--init"}, options);
      ASSERT_EQ(boot.status, 0) << "could not make the Wine prefix " << prefix;
    }
  }
  void TearDown() override {
    if (!WindowsProgramBuilt() || Wine().empty()) return;
    for (TargetKind kind : {TargetKind::kWine, TargetKind::kWineUnprivileged}) {
      Run({SearchPath("wineserver"), "-k"}, ServerOptions(MakeTarget(kind)));
    }
  }

 private:
  static RunOptions ServerOptions(const Target& wine) {
    RunOptions options = wine.Options();
    options.discard_output = true;
    options.unprivileged = wine.kind == TargetKind::kWineUnprivileged;
    return options;
  }
};

const ::testing::Environment* const kWineEnvironment =
    ::testing::AddGlobalTestEnvironment(new WineEnvironment);

}  // namespace

RunOptions Target::Options(RunOptions options) const {
  options.environment.insert(options.environment.end(), environment.begin(), environment.end());
  // Windows has no SIGXFSZ: a file that may not grow makes WriteFile fail,
  // as a full disk or a quota does. Under Wine the limit stands for that, so
  // the signal, which only Wine itself would see, is ignored for it.
  if (!native()) options.ignore_file_size_signal = true;
  return options;
}

RunResult Target::Hit(RunOptions options, const std::vector<std::string>& args) const {
  std::vector<std::string> argv = command;
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, Options(options));
}

bool WindowsProgramBuilt() { return !std::string(WINDOWS_PROGRAM).empty(); }

Target TargetOf(TargetKind kind) {
  if (kind != TargetKind::kNative) {
    EXPECT_TRUE(WindowsProgramBuilt()) << "a Wine target in a build without the Windows program";
    EXPECT_FALSE(Wine().empty()) << "the Windows program was built, but wine is missing";
  }
  return MakeTarget(kind);
}

Target CgiTargetOf(TargetKind kind) {
  Target target = TargetOf(kind);
  if (kind == TargetKind::kNative) {
    static const std::string program =
        StageForAnyAccount(NATIVE_CGI_PROGRAM, NATIVE_COUNTER_DIRECTORY "-bin");
    target.command = {program};
  } else {
    target.command.back() = WINDOWS_CGI_PROGRAM;
  }
  return target;
}

std::vector<TargetKind> ProgramKinds(bool unprivileged_wine) {
  if (!WindowsProgramBuilt()) return {TargetKind::kNative};
  return {TargetKind::kNative,
          unprivileged_wine ? TargetKind::kWineUnprivileged : TargetKind::kWine};
}

std::string KindName(TargetKind kind) {
  switch (kind) {
    case TargetKind::kNative:
      return "native";
    case TargetKind::kWine:
      return "wine";
    case TargetKind::kWineUnprivileged:
      return "wine_unprivileged";
  }
  return "?";
}

void ResetTarget(const Target& target) {
  if (target.native()) {
    ResetDirectory(target.directory);
  } else {
    fs::permissions(target.directory, fs::perms::all);
    fs::remove(target.counter_file());
    fs::remove(target.temp_file());
  }
}

bool IsErrorLine(const Target& target, const std::string& err, const std::string& file) {
  const std::string named = !file.empty()     ? file
                            : target.native() ? target.directory.string()
                                              : std::string("C:\\Counter.Txt");
  // Natively the program's line is all there is; Wine may write lines of
  // its own before it.
  if (target.native()) return IsErrorLineFor(err, named);
  size_t start = err.rfind("\nhit-counter: ");
  return IsErrorLineFor(start == std::string::npos ? err : err.substr(start + 1), named);
}

}  // namespace testing_support
