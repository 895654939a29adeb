#include "files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace testing_support {

namespace fs = std::filesystem;

std::optional<std::string> ReadFile(const fs::path& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string bytes;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  fclose(f);
  return bytes;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(bytes.data(), 1, bytes.size(), f);
  ASSERT_EQ(fclose(f), 0);
}

namespace {

// Clears the append-only and immutable flags that a test may have left on a
// directory (chattr +a), which would keep it from being emptied. Only root
// may; for anyone else, and on file systems without the flags, nothing.
void ClearInodeFlags(const fs::path& directory) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  int flags = 0;
  if (ioctl(fd, _IOR('f', 1, long), &flags) == 0 && (flags & 0x30) != 0) {
    flags &= ~0x30;
    ioctl(fd, _IOW('f', 2, long), &flags);
  }
  close(fd);
}

}  // namespace

void ResetDirectory(const fs::path& directory) {
  std::error_code ignored;
  if (fs::is_directory(fs::symlink_status(directory))) ClearInodeFlags(directory);
  // chmod, not fs::permissions: the sticky bit must go too, and a symlink at
  // the directory's name must not be followed.
  if (fs::is_directory(fs::symlink_status(directory))) chmod(directory.c_str(), 0777);
  fs::remove_all(directory, ignored);
  fs::create_directories(directory);
  chmod(directory.c_str(), 0777);
}

fs::path StageForAnyAccount(const fs::path& file, const fs::path& directory) {
  constexpr fs::perms kRunnable = fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec;
  fs::create_directories(directory);
  fs::permissions(directory, kRunnable);
  fs::path staged = directory / file.filename();
  fs::copy_file(file, staged, fs::copy_options::overwrite_existing);
  fs::permissions(staged, kRunnable);
  return staged;
}

}  // namespace testing_support
