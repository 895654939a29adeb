// One rewrite's flush to disk, alone, the way each path of a hit makes it,
// so that a hit can be set against the least its path costs:
//
//   flush-once in-place FILE      write over FILE's first bytes, fsync
//   flush-once replace FILE       write FILE.tmp, fsync, rename over FILE, fsync the directory
//   flush-once replace-only FILE  the same without the directory's fsync
//   flush-once locked FILE        the least a hit in place does: flock FILE's
//                                 directory (waiting as long as it takes),
//                                 open FILE, read it, write over its first
//                                 bytes, let the lock go, fsync, then print
//                                 a fixed fragment of six digits in one write
//
// FILE must exist for in-place; the others make it. Built like the program,
// on the C library alone.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "fragment.h"

namespace {

int InPlace(const char* path) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  int failed = pwrite(fd, "42", 2, 0) != 2 || fsync(fd) != 0;
  failed |= close(fd) != 0;
  return failed;
}

int Locked(const char* path) {
  char directory[4096];
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    strcpy(directory, ".");
  } else {
    snprintf(directory, sizeof directory, "%.*s", static_cast<int>(slash - path), path);
  }
  int dir = open(directory, O_RDONLY | O_DIRECTORY);
  if (dir < 0) return 1;
  if (flock(dir, LOCK_EX) != 0) {
    close(dir);
    return 1;
  }
  int fd = open(path, O_RDWR);
  if (fd < 0) {
    close(dir);
    return 1;
  }
  char text[12];
  int failed = read(fd, text, 11) < 0 || pwrite(fd, "42", 2, 0) != 2;
  failed |= flock(dir, LOCK_UN) != 0;
  failed |= fsync(fd) != 0;
  failed |= close(fd) != 0;
  close(dir);
  static constexpr char kFragment[] = BENCH_FRAGMENT;
  if (!failed)
    failed = write(STDOUT_FILENO, kFragment, sizeof kFragment - 1) != sizeof kFragment - 1;
  return failed;
}

int Replace(const char* path, bool sync_directory) {
  char temp[4096];
  char directory[4096];
  if (snprintf(temp, sizeof temp, "%s.tmp", path) >= static_cast<int>(sizeof temp)) return 1;
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    strcpy(directory, ".");
  } else {
    snprintf(directory, sizeof directory, "%.*s", static_cast<int>(slash - path), path);
  }
  int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  int failed = write(fd, "42", 2) != 2 || fsync(fd) != 0;
  failed |= close(fd) != 0;
  failed |= rename(temp, path) != 0;
  if (sync_directory) {
    int dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    failed |= dir < 0 || fsync(dir) != 0;
    if (dir >= 0) close(dir);
  }
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: flush-once in-place|replace|replace-only|locked FILE\n");
    return 2;
  }
  if (strcmp(argv[1], "in-place") == 0) return InPlace(argv[2]);
  if (strcmp(argv[1], "replace") == 0) return Replace(argv[2], true);
  if (strcmp(argv[1], "replace-only") == 0) return Replace(argv[2], false);
  if (strcmp(argv[1], "locked") == 0) return Locked(argv[2]);
  fprintf(stderr, "flush-once: unknown path %s\n", argv[1]);
  return 2;
}
