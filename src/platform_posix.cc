// POSIX implementation of platform.h.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform.h"

namespace platform {
namespace {

Status FromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return Status::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return Status::kAccessDenied;
    default:
      return Status::kFailed;
  }
}

Status OpenWith(const char* path, int flags, File* file) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FromErrno(errno);
  file->Adopt(fd);
  return Status::kOk;
}

}  // namespace

File::~File() {
  if (open_) close(handle_);
}

Status OpenForRead(const char* path, File* file) { return OpenWith(path, O_RDONLY, file); }

Status CreateExclusive(const char* path, File* file) {
  return OpenWith(path, O_WRONLY | O_CREAT | O_EXCL, file);
}

Status OpenForWrite(const char* path, File* file) { return OpenWith(path, O_WRONLY, file); }

Status Read(File& file, char* buf, size_t size, size_t* got) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(file.handle(), buf + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FromErrno(errno);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  *got = done;
  return Status::kOk;
}

Status WriteAt(File& file, uint64_t offset, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = pwrite(file.handle(), data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? FromErrno(errno) : Status::kFailed;
    data += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return Status::kOk;
}

Status Size(File& file, uint64_t* size) {
  struct stat st;
  if (fstat(file.handle(), &st) != 0) return FromErrno(errno);
  *size = static_cast<uint64_t>(st.st_size);
  return Status::kOk;
}

Status Truncate(File& file, uint64_t size) {
  int rc;
  do {
    rc = ftruncate(file.handle(), static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? Status::kOk : FromErrno(errno);
}

Status Sync(File& file) {
  int rc;
  do {
    rc = fsync(file.handle());
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? Status::kOk : FromErrno(errno);
}

Status Close(File& file) {
  file.Forget();
  // On Linux the descriptor is gone even when close reports EINTR, so it is
  // never retried; the error still counts, since data may not have been written.
  return close(file.handle()) == 0 ? Status::kOk : FromErrno(errno);
}

Status CopyAccess(File& from, File& to) {
  struct stat original;
  struct stat replacement;
  if (fstat(from.handle(), &original) != 0 || fstat(to.handle(), &replacement) != 0) {
    return FromErrno(errno);
  }
  // Owner first: a change of owner may clear the set-id bits, which the mode
  // change below then restores. An account that may not give the file away
  // may still be able to keep its group; being refused either is expected.
  if (original.st_uid != replacement.st_uid || original.st_gid != replacement.st_gid) {
    if (fchown(to.handle(), original.st_uid, original.st_gid) != 0) {
      if (errno != EPERM) return FromErrno(errno);
      if (original.st_gid != replacement.st_gid &&
          fchown(to.handle(), static_cast<uid_t>(-1), original.st_gid) != 0 && errno != EPERM) {
        return FromErrno(errno);
      }
    }
  }
  // Usually the umask already gave the same bits; then there is nothing to do.
  if ((replacement.st_mode & 07777) != (original.st_mode & 07777) &&
      fchmod(to.handle(), original.st_mode & 07777) != 0) {
    return FromErrno(errno);
  }
  return Status::kOk;
}

Status Replace(const char* from, const char* to) {
  // Durability: the new file's data was synced before this, so after a power
  // cut the name holds either the old file or the complete new one.
  return rename(from, to) == 0 ? Status::kOk : FromErrno(errno);
}

void Remove(const char* path) { unlink(path); }

Lock::~Lock() {
  // Closing the descriptor releases the flock.
  if (held_) close(handle_);
}

Status LockCounter(const char* counter_path, Lock* lock) {
  // The lock is taken on the counter file's folder, not on the file: the file
  // is replaced by a rename on every hit, and a lock on the old file would not
  // stop a run that opens the new one. The folder is never replaced.
  char folder[PATH_MAX];
  const char* slash = strrchr(counter_path, '/');
  if (slash == nullptr) {
    folder[0] = '.';
    folder[1] = '\0';
  } else {
    size_t length = slash == counter_path ? 1 : static_cast<size_t>(slash - counter_path);
    if (length >= sizeof folder) return Status::kFailed;
    memcpy(folder, counter_path, length);
    folder[length] = '\0';
  }
  int fd;
  do {
    fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FromErrno(errno);
  int rc;
  do {
    rc = flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int error = errno;
    close(fd);
    return FromErrno(error);
  }
  lock->Adopt(fd);
  return Status::kOk;
}

void PrepareProcess() {
  // A web server that has stopped reading must not kill the run with SIGPIPE:
  // by the time the output is written the count is stored, and the status
  // should say so.
  signal(SIGPIPE, SIG_IGN);
}

void WriteStdout(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace platform
