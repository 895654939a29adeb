#include "accounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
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

// What became of one entry of the tree being copied. The machine may change
// /etc meanwhile: a file it wrote to rename into place, or a lock file it
// took and let go, may be gone by the time it is read, and is left out. (A
// rename replaces an account file in one step: none of them vanishes.)
enum class Copied { kDone, kVanished, kFailed };

Copied Vanished() { return errno == ENOENT ? Copied::kVanished : Copied::kFailed; }

Copied CopyRegularFile(const fs::path& from, const fs::path& to, const struct stat& st) {
  const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return Vanished();
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool copied = out >= 0;
  char buffer[65536];
  ssize_t got;
  while (copied && (got = read(in, buffer, sizeof buffer)) != 0) {
    copied = got > 0 && write(out, buffer, static_cast<size_t>(got)) == got;
  }
  close(in);
  if (out >= 0) copied = close(out) == 0 && copied;
  return copied && TakeOwnerAndMode(to, st) ? Copied::kDone : Copied::kFailed;
}

Copied CopyEntry(const fs::path& from, const fs::path& to);

// Copies what `from` holds into `to`, which exists.
Copied CopyDirectory(const fs::path& from, const fs::path& to) {
  DIR* directory = opendir(from.c_str());
  if (directory == nullptr) return Vanished();
  Copied copied = Copied::kDone;
  while (const struct dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (CopyEntry(from / name, to / name) == Copied::kFailed) {
      std::fprintf(stderr, "accounts: %s could not be copied\n", (from / name).c_str());
      copied = Copied::kFailed;
      break;
    }
  }
  closedir(directory);
  return copied;
}

// Copies one entry of the tree: directories, links and regular files, with
// their owners and modes; anything else (a socket, a device) is left out.
Copied CopyEntry(const fs::path& from, const fs::path& to) {
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return Vanished();
  if (S_ISREG(st.st_mode)) return CopyRegularFile(from, to, st);
  if (S_ISDIR(st.st_mode)) {
    if (mkdir(to.c_str(), 0700) != 0) return Copied::kFailed;
    const Copied copied = CopyDirectory(from, to);
    if (copied == Copied::kVanished) rmdir(to.c_str());
    if (copied != Copied::kDone) return copied;
    return TakeOwnerAndMode(to, st) ? Copied::kDone : Copied::kFailed;
  }
  if (!S_ISLNK(st.st_mode)) return Copied::kDone;
  char target[4096];
  const ssize_t length = readlink(from.c_str(), target, sizeof target - 1);
  if (length < 0) return Vanished();
  target[length] = '\0';
  return symlink(target, to.c_str()) == 0 && TakeOwnerAndMode(to, st) ? Copied::kDone
                                                                      : Copied::kFailed;
}

bool CopyTree(const fs::path& from, const fs::path& to) {
  struct stat st;
  return CopyDirectory(from, to) == Copied::kDone && stat(from.c_str(), &st) == 0 &&
         TakeOwnerAndMode(to, st);
}

// The mount namespace that `pid` is in, as the kernel names it.
std::string NamespaceOf(const char* pid) {
  std::error_code error;
  return fs::read_symlink(fs::path("/proc") / pid / "ns/mnt", error).string();
}

bool EnterMountNamespace() {
  if (geteuid() != 0) return false;
  const std::string before = NamespaceOf("self");
  if (unshare(CLONE_NEWNS) != 0) return false;
  // Where the kernel could not name either, or names the same one, what is
  // mounted could be the machine's: go without.
  const std::string after = NamespaceOf("self");
  if (before.empty() || after.empty() || after == before) return false;
  // Nothing mounted here reaches the machine's namespace.
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// How the private account files came out: made; not to be had here (no
// namespace of the process's own), and the cases that need them skip; or
// failed in a namespace that allowed them, which no case may pass over.
enum class Setup { kMade, kNotHere, kFailed };

// Whether the process sees every account number as the machine does: not
// so in a user namespace of its own (a rootless container), where a copy
// cannot keep the owners that the namespace does not map.
bool MapsEveryAccount() {
  for (const char* map : {"/proc/self/uid_map", "/proc/self/gid_map"}) {
    unsigned long inside = 1, outside = 1, count = 0;
    FILE* file = fopen(map, "re");
    if (file == nullptr) return false;
    const bool read = fscanf(file, "%lu %lu %lu", &inside, &outside, &count) == 3;
    fclose(file);
    if (!read || inside != 0 || outside != 0 || count != 4294967295ul) return false;
  }
  return true;
}

Setup CopyAccountFiles() {
  if (!PrivateMountNamespace() || !MapsEveryAccount()) return Setup::kNotHere;
  bool had[std::size(kAccountFiles)];
  for (size_t i = 0; i < std::size(kAccountFiles); ++i) {
    struct stat st;
    had[i] = lstat(kAccountFiles[i], &st) == 0;
  }
  struct stat machines, copy;
  if (stat("/etc", &machines) != 0 || !MountPrivateCopy("/etc")) return Setup::kFailed;
  if (stat("/etc", &copy) != 0 || copy.st_dev == machines.st_dev) return Setup::kFailed;
  private_device = copy.st_dev;
  for (size_t i = 0; i < std::size(kAccountFiles); ++i) {
    if (had[i] && !OnPrivateCopy(kAccountFiles[i])) return Setup::kFailed;
  }
  return Setup::kMade;
}

}  // namespace

bool PrivateMountNamespace() {
  static const bool entered = EnterMountNamespace();
  return entered;
}

bool PrivateAccountFiles() {
  static const Setup setup = CopyAccountFiles();
  if (setup == Setup::kFailed) {
    std::fprintf(stderr,
                 "accounts: /etc could not be copied into the tests' own mount namespace; the "
                 "cases that make accounts cannot run\n");
    std::_Exit(1);
  }
  return setup == Setup::kMade;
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
