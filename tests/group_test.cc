// A directory that its group may write, on the way to the counter file: shared,
// and refused, exactly when the group lets in an account other than the
// directory's owner. Real accounts and groups, in the test process's own copies
// of the account files; the program's counter file lies in a "home"
// directory whose owner and group each case sets, as a user's home made with
// umask 002 is.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "accounts.h"
#include "files.h"
#include "markup.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// The accounts the cases make: the home's owner, with a private group of
// its own, another account with its own group, and a group of neither's.
constexpr uid_t kOwner = 4250;
constexpr uid_t kOther = 4251;
constexpr gid_t kTeam = 4252;
constexpr uid_t kThird = 4253;

// Whose the home is (and in which group), and who runs.
enum class Run {
  kOwners,             // the owner's home, in its private group; the owner runs
  kRootsInOwnersHome,  // the same home; root runs, and takes on the owner there
  kRootsInRootsHome,   // a home of root's, in hc-team; root runs
  // The same, root running without the capabilities that pass over a
  // file's mode, and /etc/gshadow of mode 0000 (as some systems ship it).
  kRootsWithoutFileCapabilities,
};

struct GroupCase {
  const char* what;
  Run run;
  std::string group;    // /etc/group lines for the home's group
  std::string passwd;   // /etc/passwd lines besides the two accounts'
  std::string gshadow;  // /etc/gshadow lines for the home's group
  std::string refusal;  // what the log line says after "...does not go by it"; "" counts
  std::string acl{};    // ACL entries (setfacl -m) given to the home, or none
};

std::string Home() { return HOME_COUNTER_DIRECTORY; }

const GroupCase kGroupCases[] = {
    {"a user's private group with no other member: not shared", Run::kOwners, "hc-owner:x:4250:\n",
     "", "hc-owner:!::\n", ""},
    {"a second member of it in /etc/group: shared", Run::kOwners, "hc-owner:x:4250:hc-other\n", "",
     "hc-owner:!::\n",
     "; its group hc-owner may write it, and /etc/group lists hc-other in hc-owner: chmod g-w " +
         Home() + ", or take hc-other out of hc-owner (gpasswd -d hc-other hc-owner)"},
    {"a member under a second name for its number: shared, naming that entry", Run::kOwners,
     "hc-owner:x:4250:\nhc-alias:x:4250:hc-other\n", "", "hc-owner:!::\n",
     "; its group hc-owner may write it, and /etc/group lists hc-other in hc-alias: chmod g-w " +
         Home() + ", or take hc-other out of hc-alias (gpasswd -d hc-other hc-alias)"},
    {"a password in /etc/group, with no entry in /etc/gshadow: shared", Run::kOwners,
     "hc-owner:$y$j9T$5XvKq1ZQ0m3Fe.L9cZ3Fl/$yR1k0yQvZgVrGq8vB2fN0J4wR6sZlJ7rQ2t3xHbKp1C:4250:\n",
     "", "",
     "; its group hc-owner may write it, and /etc/group gives hc-owner a password, which lets in "
     "whoever knows it: chmod g-w " +
         Home() + ", or gpasswd -r hc-owner"},
    {"another account whose own group it is: shared", Run::kOwners, "hc-owner:x:4250:\n",
     "hc-third:x:4253:4250::/nonexistent:/usr/sbin/nologin\n", "hc-owner:!::\n",
     "; its group hc-owner may write it, and hc-owner is hc-third's own group: chmod g-w " +
         Home() + ", or give it a group that lets in its owner alone"},
    // The home is a middle step of the walk, held by a path-only descriptor,
    // through which some kernels read no attributes: its ACL is read all the
    // same, and judged.
    {"a user's private group, and an ACL that names the owner alone: not shared", Run::kOwners,
     "hc-owner:x:4250:\n", "", "hc-owner:!::\n", "", "u:hc-owner:rwx,g::rwx"},
    {"root's run, a group with no member: not shared", Run::kRootsInRootsHome, "hc-team:x:4252:\n",
     "", "hc-team:!::\n", ""},
    {"root's run, a member in /etc/gshadow alone: shared", Run::kRootsInRootsHome,
     "hc-team:x:4252:\n", "", "hc-team:!::hc-other\n",
     "; its group hc-team may write it, and /etc/gshadow lets hc-other into hc-team: chmod g-w " +
         Home() + ", or take hc-other out of hc-team in /etc/gshadow"},
    {"root's run, a second name for the group's number lists another account: shared",
     Run::kRootsInRootsHome, "hc-team:x:4252:\nhc-alias:x:4252:hc-other\n", "",
     "hc-team:!::\nhc-alias:!::\n",
     "; its group hc-team may write it, and /etc/group lists hc-other in hc-alias: chmod g-w " +
         Home() + ", or take hc-other out of hc-alias (gpasswd -d hc-other hc-alias)"},
    {"root's run, a member in /etc/gshadow under the group's second name alone: shared",
     Run::kRootsInRootsHome, "hc-team:x:4252:\nhc-alias:x:4252:\n", "",
     "hc-team:!::\nhc-alias:!::hc-other\n",
     "; its group hc-team may write it, and /etc/gshadow lets hc-other into hc-team: chmod g-w " +
         Home() + ", or take hc-other out of hc-team in /etc/gshadow"},
    {"root's run, a group password: shared", Run::kRootsInRootsHome, "hc-team:x:4252:\n", "",
     "hc-team:$y$j9T$5XvKq1ZQ0m3Fe.L9cZ3Fl/$yR1k0yQvZgVrGq8vB2fN0J4wR6sZlJ7rQ2t3xHbKp1C::\n",
     "; its group hc-team may write it, and /etc/gshadow gives hc-team a password, which lets "
     "in whoever knows it: chmod g-w " +
         Home() + ", or gpasswd -r hc-team"},
    {"root's run in the owner's home, a member in /etc/gshadow alone: still shared",
     Run::kRootsInOwnersHome, "hc-owner:x:4250:\n", "", "hc-owner:!::hc-other\n",
     "; its group hc-owner may write it, and /etc/gshadow lets hc-other into hc-owner: chmod g-w " +
         Home() + ", or take hc-other out of hc-owner in /etc/gshadow"},
    {"root's run that may not read /etc/gshadow: its groups cannot be told",
     Run::kRootsWithoutFileCapabilities, "hc-team:x:4252:\n", "", "hc-team:!::\n",
     "; its group hc-team may write it, and who is in hc-team cannot be told: chmod g-w " + Home()},
    {"a password under a second name for its number: shared, naming that entry", Run::kOwners,
     "hc-owner:x:4250:\nhc-alias:$y$j9T$5XvKq1ZQ0m3Fe.L9cZ3Fl/"
     "$yR1k0yQvZgVrGq8vB2fN0J4wR6sZlJ7rQ2t3xHbKp1C:4250:\n",
     "", "hc-owner:!::\n",
     "; its group hc-owner may write it, and /etc/group gives hc-alias a password, which lets in "
     "whoever knows it: chmod g-w " +
         Home() + ", or gpasswd -r hc-alias"},
};

// The two accounts and their groups, and the case's lines; false where the
// machine has an account or group of those numbers already, or no private
// account files can be had.
bool MakeAccounts(const GroupCase& c) {
  for (uid_t uid : {kOwner, kOther, kTeam, kThird}) {
    if (getpwuid(uid) != nullptr || getgrgid(uid) != nullptr) return false;
  }
  const std::string nologin = "::/nonexistent:/usr/sbin/nologin\n";
  return AddToAccountFile(AccountFile::kPasswd, "hc-owner:x:4250:4250" + nologin +
                                                    "hc-other:x:4251:4251" + nologin + c.passwd) &&
         AddToAccountFile(AccountFile::kGroup, c.group + "hc-other:x:4251:\n") &&
         AddToAccountFile(AccountFile::kShadowGroup, c.gshadow + "hc-other:!::\n");
}

// Gives `path` the ACL entries `entries` (setfacl -m); false where the
// system lacks the tool or the file system keeps no ACLs.
bool SetAcl(const fs::path& path, const std::string& entries) {
  const std::string setfacl = SearchPath("setfacl");
  return !setfacl.empty() &&
         testing_support::Run({setfacl, "-m", entries, path.string()}).status == 0;
}

// The home as a user's umask 002 makes it (0775), of the owner's or root's,
// in the case's group, with the site's directory and a count of 41 in it.
void MakeHome(const GroupCase& c) {
  const bool roots = c.run == Run::kRootsInRootsHome || c.run == Run::kRootsWithoutFileCapabilities;
  const uid_t owner = roots ? 0 : kOwner;
  const gid_t group = roots ? kTeam : kOwner;
  fs::remove_all(Home());
  fs::create_directories(fs::path(Home()) / "site");
  WriteFile(fs::path(Home()) / "site" / "Counter.Txt", "41");
  for (const fs::path& path :
       {fs::path(Home()), fs::path(Home()) / "site", fs::path(Home()) / "site" / "Counter.Txt"}) {
    ASSERT_EQ(chown(path.c_str(), owner, group), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), fs::is_directory(path) ? 0775 : 0664), 0) << path;
  }
}

TEST(GroupWritableDirectory, SharedWhenItsGroupLetsInAnotherAccount) {
  if (!RunningAsRoot() || !PrivateAccountFiles()) {
    GTEST_SKIP() << "needs root, in a mount namespace of its own that maps every account, for "
                    "its own copy of /etc";
  }
  static const std::string program =
      StageForAnyAccount(HOME_PROGRAM, std::string(HOME_COUNTER_DIRECTORY) + "-bin");
  for (const GroupCase& c : kGroupCases) {
    SCOPED_TRACE(c.what);
    if (!MakeAccounts(c)) {
      RestoreAccountFiles();
      GTEST_SKIP() << "the account numbers 4250 to 4253 are taken on this machine";
    }
    MakeHome(c);
    if (!c.acl.empty() && !SetAcl(Home(), c.acl)) {
      RestoreAccountFiles();
      std::cout << "[ LEFT OUT ] " << c.what << ": setfacl is missing or /tmp keeps no ACLs\n";
      continue;
    }
    RunOptions options;
    options.umask = 002;
    options.without_file_capabilities = c.run == Run::kRootsWithoutFileCapabilities;
    if (options.without_file_capabilities && !SetAccountFileMode(AccountFile::kShadowGroup, 0)) {
      RestoreAccountFiles();
      std::cout << "[ LEFT OUT ] " << c.what << ": this system has no /etc/gshadow\n";
      continue;
    }
    if (c.run == Run::kOwners) {
      options.unprivileged = true;
      options.account = Account{kOwner, kOwner};
    }
    const RunResult r = testing_support::Run({program}, options);
    RestoreAccountFiles();
    const std::optional<std::string> after = ReadFile(fs::path(Home()) / "site" / "Counter.Txt");
    if (c.refusal.empty()) {
      EXPECT_EQ(r.out, ElementsOf("41"));
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(after, "42");
      continue;
    }
    EXPECT_EQ(r.out, kOpenFailed);
    EXPECT_EQ(r.err, "hit-counter: " + Home() +
                         ": another account may change this, and the run does not go by it" +
                         c.refusal + "\n");
    EXPECT_EQ(after, "41");
  }
  fs::remove_all(Home());
}

}  // namespace
