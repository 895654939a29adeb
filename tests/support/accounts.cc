#include "accounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "files.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAccountFiles[] = {"/etc/passwd", "/etc/group", "/etc/shadow",
                                         "/etc/gshadow"};

const char* PathOf(AccountFile file) { return kAccountFiles[static_cast<int>(file)]; }

// Which account files a private copy was mounted over: the only files that
// this helper writes.
bool mounted[4] = {};

// A copy's text and mode before a case changed it, for each change.
struct Saved {
  AccountFile file;
  std::string text;
  mode_t mode;
};
std::vector<Saved>& SavedCopies() {
  static std::vector<Saved> saved;
  return saved;
}

// Puts a copy of `original` over it, with its owner and mode. The copy is
// made in `scratch` and unlinked once mounted: the mount keeps it, and it
// goes with the namespace.
bool CopyOver(AccountFile file, const fs::path& scratch) {
  const char* original = PathOf(file);
  struct stat st;
  if (stat(original, &st) != 0) return true;  // a file this system lacks
  const std::optional<std::string> text = ReadFile(original);
  if (!text) return false;
  const fs::path copy = scratch / fs::path(original).filename();
  const int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written =
      write(fd, text->data(), text->size()) == static_cast<ssize_t>(text->size()) &&
      fchown(fd, st.st_uid, st.st_gid) == 0 && fchmod(fd, st.st_mode & 07777) == 0;
  close(fd);
  const bool done = written && mount(copy.c_str(), original, nullptr, MS_BIND, nullptr) == 0;
  unlink(copy.c_str());
  mounted[static_cast<int>(file)] = done;
  return done;
}

// The mount namespace that `pid` is in, as the kernel names it.
std::string NamespaceOf(const char* pid) {
  std::error_code error;
  return fs::read_symlink(fs::path("/proc") / pid / "ns/mnt", error).string();
}

bool EnterPrivateNamespace() {
  if (geteuid() != 0) return false;
  const std::string before = NamespaceOf("self");
  if (unshare(CLONE_NEWNS) != 0) return false;
  // Where the kernel could not name either, or names the same one, the
  // copies could be the machine's files: go without.
  const std::string after = NamespaceOf("self");
  if (before.empty() || after.empty() || after == before) return false;
  // Nothing mounted here reaches the machine's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  char scratch[] = "/tmp/hit-counter-accounts-XXXXXX";
  if (mkdtemp(scratch) == nullptr) return false;
  bool copied = true;
  for (AccountFile file : {AccountFile::kPasswd, AccountFile::kGroup, AccountFile::kShadow,
                           AccountFile::kShadowGroup}) {
    copied = copied && CopyOver(file, scratch);
  }
  rmdir(scratch);
  return copied;
}

}  // namespace

bool PrivateAccountFiles() {
  static const bool entered = EnterPrivateNamespace();
  return entered;
}

bool HasAccountFile(AccountFile file) {
  return PrivateAccountFiles() && mounted[static_cast<int>(file)];
}

namespace {

// Keeps the private copy of `file` as it is, for RestoreAccountFiles: its
// text, which it returns, or nullopt where it has no copy.
std::optional<std::string> SaveCopy(AccountFile file) {
  if (!HasAccountFile(file)) return std::nullopt;
  struct stat st;
  std::optional<std::string> text = ReadFile(PathOf(file));
  if (!text || stat(PathOf(file), &st) != 0) return std::nullopt;
  SavedCopies().push_back({file, *text, static_cast<mode_t>(st.st_mode & 07777)});
  return text;
}

}  // namespace

bool AddToAccountFile(AccountFile file, const std::string& lines) {
  const std::optional<std::string> text = SaveCopy(file);
  if (!text) return false;
  // In place: the copy is a mount point, which no rename may replace.
  WriteFile(PathOf(file), *text + lines);
  return true;
}

bool SetAccountFileMode(AccountFile file, mode_t mode) {
  return SaveCopy(file) && chmod(PathOf(file), mode) == 0;
}

void RestoreAccountFiles() {
  auto& saved = SavedCopies();
  // Newest first, so that a file changed twice ends as it began.
  for (auto at = saved.rbegin(); at != saved.rend(); ++at) {
    WriteFile(PathOf(at->file), at->text);
    chmod(PathOf(at->file), at->mode);
  }
  saved.clear();
}

}  // namespace testing_support
