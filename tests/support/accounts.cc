#include "accounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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

// The device of the private copy of /etc, once it is mounted: a file on it
// is the copy's, and no file of the machine's can be on it.
std::optional<dev_t> private_device;

// Whether `path` (one of the account files) lies on the private copy.
bool OnPrivateCopy(const char* path) {
  struct stat st;
  return private_device && lstat(path, &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_dev == *private_device;
}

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

// Gives `to` the owner and mode of `st`, without following a link.
bool TakeOwnerAndMode(const fs::path& to, const struct stat& st) {
  if (lchown(to.c_str(), st.st_uid, st.st_gid) != 0) return false;
  return S_ISLNK(st.st_mode) || chmod(to.c_str(), st.st_mode & 07777) == 0;
}

bool CopyRegularFile(const fs::path& from, const fs::path& to, const struct stat& st) {
  const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool copied = out >= 0;
  char buffer[65536];
  ssize_t got;
  while (copied && (got = read(in, buffer, sizeof buffer)) != 0) {
    copied = got > 0 && write(out, buffer, static_cast<size_t>(got)) == got;
  }
  close(in);
  if (out >= 0) copied = close(out) == 0 && copied;
  return copied && TakeOwnerAndMode(to, st);
}

// Copies one entry of the tree: directories, links and regular files, with
// their owners and modes; anything else (a socket, a device) is left out.
bool CopyEntry(const fs::path& from, const fs::path& to) {
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return mkdir(to.c_str(), 0700) == 0 && TakeOwnerAndMode(to, st);
  if (S_ISREG(st.st_mode)) return CopyRegularFile(from, to, st);
  if (!S_ISLNK(st.st_mode)) return true;
  std::error_code error;
  const fs::path target = fs::read_symlink(from, error);
  return !error && symlink(target.c_str(), to.c_str()) == 0 && TakeOwnerAndMode(to, st);
}

bool CopyTree(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::recursive_directory_iterator entry(from, error);
  for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
    const fs::path relative = entry->path().lexically_relative(from);
    if (!CopyEntry(entry->path(), to / relative)) {
      std::fprintf(stderr, "accounts: %s could not be copied\n", entry->path().c_str());
      return false;
    }
  }
  struct stat st;
  return !error && stat(from.c_str(), &st) == 0 && TakeOwnerAndMode(to, st);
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
  struct stat machines, copy;
  if (stat("/etc", &machines) != 0 || !MountPrivateCopy("/etc")) return false;
  if (stat("/etc", &copy) != 0 || copy.st_dev == machines.st_dev) return false;
  private_device = copy.st_dev;
  return true;
}

}  // namespace

bool PrivateAccountFiles() {
  static const bool entered = EnterPrivateNamespace();
  return entered;
}

bool MountPrivateCopy(const fs::path& directory) {
  char scratch[] = "/tmp/hit-counter-accounts-XXXXXX";
  if (mkdtemp(scratch) == nullptr) return false;
  // The copy lives in memory, on a file system mounted in this namespace
  // alone; the mount over `directory` keeps it once the scratch name goes.
  bool done = mount("tmpfs", scratch, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") == 0;
  if (done) {
    done = CopyTree(directory, scratch) &&
           mount(scratch, directory.c_str(), nullptr, MS_BIND, nullptr) == 0;
    umount2(scratch, MNT_DETACH);
  }
  rmdir(scratch);
  return done;
}

bool HasAccountFile(AccountFile file) {
  return PrivateAccountFiles() && OnPrivateCopy(PathOf(file));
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
    if (!OnPrivateCopy(PathOf(at->file))) continue;
    WriteFile(PathOf(at->file), at->text);
    chmod(PathOf(at->file), at->mode);
  }
  saved.clear();
}

}  // namespace testing_support
