#include "accounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "files.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAccountFiles[] = {"/etc/passwd", "/etc/group", "/etc/shadow",
                                         "/etc/gshadow"};

// The account files that a private copy was mounted over: the only files
// that AddToAccountFile writes.
std::vector<fs::path>& Mounted() {
  static std::vector<fs::path> mounted;
  return mounted;
}

// The copy's text before a case changed it, for each file changed.
std::vector<std::pair<fs::path, std::string>>& Saved() {
  static std::vector<std::pair<fs::path, std::string>> saved;
  return saved;
}

// Puts a copy of `original` over it, with its owner and mode. The copy is
// made in `scratch` and unlinked once mounted: the mount keeps it, and it
// goes with the namespace.
bool CopyOver(const char* original, const fs::path& scratch) {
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
  const bool mounted = written && mount(copy.c_str(), original, nullptr, MS_BIND, nullptr) == 0;
  unlink(copy.c_str());
  if (mounted) Mounted().push_back(original);
  return mounted;
}

bool EnterPrivateNamespace() {
  if (geteuid() != 0) return false;
  if (unshare(CLONE_NEWNS) != 0) return false;
  // Nothing mounted here reaches the machine's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  char scratch[] = "/tmp/hit-counter-accounts-XXXXXX";
  if (mkdtemp(scratch) == nullptr) return false;
  bool copied = true;
  for (const char* file : kAccountFiles) copied = copied && CopyOver(file, scratch);
  rmdir(scratch);
  return copied;
}

}  // namespace

bool PrivateAccountFiles() {
  static const bool entered = EnterPrivateNamespace();
  return entered;
}

bool AddToAccountFile(const fs::path& path, const std::string& lines) {
  if (!PrivateAccountFiles()) return false;
  // A file that had no copy (one the machine lacked when the namespace was
  // made, and may have made since) is the machine's own.
  const auto& mounted = Mounted();
  if (std::find(mounted.begin(), mounted.end(), path) == mounted.end()) return false;
  const std::optional<std::string> text = ReadFile(path);
  if (!text) return false;
  Saved().emplace_back(path, *text);
  // In place: the copy is a mount point, which no rename may replace.
  WriteFile(path, *text + lines);
  return true;
}

void RestoreAccountFiles() {
  auto& saved = Saved();
  // Newest first, so that a file changed twice ends as it began.
  for (auto at = saved.rbegin(); at != saved.rend(); ++at) WriteFile(at->first, at->second);
  saved.clear();
}

}  // namespace testing_support
