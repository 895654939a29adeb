// Fault injection for the tests, preloaded into a dynamically linked build of
// the program (LD_PRELOAD). It stands in front of every C library call that a
// hit run makes on files, counts the calls of each kind, and can make one of
// them go wrong:
//
//   HC_FAULT=KIND:N:ERRNO   the Nth call of KIND fails with ERRNO (a number)
//   HC_FAULT=KIND:N:kill    the run is killed (SIGKILL) as it makes that call
//   HC_FAULT=KIND:N:stop    the run stops (SIGSTOP) as it makes that call
//   HC_FAULT=fsync:N:skip   that fsync is not made, and reports success
//   HC_FAULT_TRACE=FILE     each call is appended to FILE as "KIND N WHAT"
//   HC_FAULT_FSTYPE=N       fstatfs reports a file system of type N (a
//                           number), as an NFS mount (26985) would
//
// KIND is the call's name (open, read, write, pwrite, close, fsync,
// sync_file_range, ftruncate, fstat, statx (made through syscall), fstatfs,
// stat, fchown, fchmod, flistxattr, faccessat, rename, unlink, readlink,
// flock, and fcntl's record locks); a call relative to a directory
// descriptor counts as the call it stands for (openat as open, fstatat as
// stat, renameat as rename, unlinkat as unlink, readlinkat as readlink,
// linkat as link).
// WHAT is the file it is about (the last part of its path, or for "." and
// "" the directory's own; "stdout" and "stderr" for descriptors 1 and 2). A
// file made unnamed (O_TMPFILE) is "(unnamed)", its open included, until a
// link gives it a name; a link is about the name it makes.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum Kind {
  kOpen,
  kRead,
  kWrite,
  kClose,
  kFsync,
  kFtruncate,
  kFstat,
  kFchown,
  kFchmod,
  kRename,
  kUnlink,
  kFlock,
  kPwrite,
  kFlistxattr,
  kReadlink,
  kFcntl,
  kStat,
  kFaccessat,
  kFstatfs,
  kStatx,
  kSyncFileRange,
  kLink,
  kKinds
};
const char* const kNames[kKinds] = {
    "open",    "read",       "write",           "close",  "fsync",  "ftruncate",
    "fstat",   "fchown",     "fchmod",          "rename", "unlink", "flock",
    "pwrite",  "flistxattr", "readlink",        "fcntl",  "stat",   "faccessat",
    "fstatfs", "statx",      "sync_file_range", "link"};

int calls[kKinds];
char fd_names[1024][64];

template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr || slash[1] == '\0' ? path : slash + 1;
}

const char* FdName(int fd) {
  if (fd == STDOUT_FILENO) return "stdout";
  if (fd == STDERR_FILENO) return "stderr";
  if (fd >= 0 && fd < 1024 && fd_names[fd][0] != '\0') return fd_names[fd];
  return "?";
}

enum class Act { kCall, kFail, kSkip };

// Counts the call and says what to do with it: make it, fail it (errno then
// set), or pretend it was made. A kill or a stop happens here and then.
Act Decide(Kind kind, const char* what) {
  int n = ++calls[kind];
  if (const char* trace = getenv("HC_FAULT_TRACE")) {
    static auto real_open = Real<int (*)(const char*, int, ...)>("open");
    static auto real_write = Real<ssize_t (*)(int, const void*, size_t)>("write");
    static auto real_close = Real<int (*)(int)>("close");
    int saved = errno;
    int fd = real_open(trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char line[160];
      int length = snprintf(line, sizeof line, "%s %d %s\n", kNames[kind], n, what);
      real_write(fd, line, static_cast<size_t>(length));
      real_close(fd);
    }
    errno = saved;
  }
  const char* fault = getenv("HC_FAULT");
  if (fault == nullptr) return Act::kCall;
  size_t length = strlen(kNames[kind]);
  if (strncmp(fault, kNames[kind], length) != 0 || fault[length] != ':') return Act::kCall;
  char* end = nullptr;
  long which = strtol(fault + length + 1, &end, 10);
  if (which != n || *end != ':') return Act::kCall;
  const char* act = end + 1;
  if (strcmp(act, "kill") == 0) raise(SIGKILL);
  if (strcmp(act, "stop") == 0) {
    raise(SIGSTOP);
    return Act::kCall;
  }
  if (strcmp(act, "skip") == 0) return Act::kSkip;
  errno = atoi(act);
  return Act::kFail;
}

// For the calls that cannot be skipped (only fsync can): whether it fails.
bool Fails(Kind kind, const char* what) { return Decide(kind, what) == Act::kFail; }

int OpenWith(const char* symbol, const char* path, int flags, mode_t mode) {
  if (Fails(kOpen, BaseName(path))) return -1;
  int fd = Real<int (*)(const char*, int, ...)>(symbol)(path, flags, mode);
  if (fd >= 0 && fd < 1024) snprintf(fd_names[fd], sizeof fd_names[fd], "%s", BaseName(path));
  return fd;
}

// The name of what `path` names relative to the directory `at`: the
// directory's own for "." and "" (the descriptor itself).
const char* NameAt(int at, const char* path) {
  if (path[0] == '\0' || strcmp(path, ".") == 0) return FdName(at);
  return BaseName(path);
}

// What an open that makes an unnamed file (O_TMPFILE) is about.
constexpr char kUnnamed[] = "(unnamed)";

int OpenAtWith(const char* symbol, int at, const char* path, int flags, mode_t mode) {
  char name[64];
  snprintf(name, sizeof name, "%s", (flags & O_TMPFILE) == O_TMPFILE ? kUnnamed : NameAt(at, path));
  if (Fails(kOpen, name)) return -1;
  int fd = Real<int (*)(int, const char*, int, ...)>(symbol)(at, path, flags, mode);
  if (fd >= 0 && fd < 1024) snprintf(fd_names[fd], sizeof fd_names[fd], "%s", name);
  return fd;
}

mode_t ModeArgument(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
             ? static_cast<mode_t>(va_arg(args, int))
             : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenWith("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenWith("open64", path, flags, mode);
}

int openat(int at, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenAtWith("openat", at, path, flags, mode);
}

int openat64(int at, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenAtWith("openat64", at, path, flags, mode);
}

ssize_t read(int fd, void* buf, size_t size) {
  if (Fails(kRead, FdName(fd))) return -1;
  return Real<ssize_t (*)(int, void*, size_t)>("read")(fd, buf, size);
}

ssize_t write(int fd, const void* data, size_t size) {
  if (Fails(kWrite, FdName(fd))) return -1;
  return Real<ssize_t (*)(int, const void*, size_t)>("write")(fd, data, size);
}

int close(int fd) {
  bool fail = Fails(kClose, FdName(fd));
  int saved = errno;
  // A failed close still releases the descriptor, as on Linux.
  int rc = Real<int (*)(int)>("close")(fd);
  if (fd >= 0 && fd < 1024) fd_names[fd][0] = '\0';
  if (fail) {
    errno = saved;
    return -1;
  }
  return rc;
}

int fsync(int fd) {
  switch (Decide(kFsync, FdName(fd))) {
    case Act::kFail:
      return -1;
    case Act::kSkip:
      return 0;
    case Act::kCall:
      break;
  }
  return Real<int (*)(int)>("fsync")(fd);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  if (Fails(kPwrite, FdName(fd))) return -1;
  return Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  if (Fails(kPwrite, FdName(fd))) return -1;
  return Real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64")(fd, data, size, offset);
}

ssize_t flistxattr(int fd, char* list, size_t size) {
  if (Fails(kFlistxattr, FdName(fd))) return -1;
  return Real<ssize_t (*)(int, char*, size_t)>("flistxattr")(fd, list, size);
}

ssize_t readlink(const char* path, char* buf, size_t size) {
  if (Fails(kReadlink, BaseName(path))) return -1;
  return Real<ssize_t (*)(const char*, char*, size_t)>("readlink")(path, buf, size);
}

ssize_t readlinkat(int at, const char* path, char* buf, size_t size) {
  if (Fails(kReadlink, NameAt(at, path))) return -1;
  return Real<ssize_t (*)(int, const char*, char*, size_t)>("readlinkat")(at, path, buf, size);
}

int sync_file_range(int fd, off64_t offset, off64_t size, unsigned int flags) {
  if (Fails(kSyncFileRange, FdName(fd))) return -1;
  return Real<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range")(fd, offset, size,
                                                                               flags);
}

int ftruncate(int fd, off_t size) {
  if (Fails(kFtruncate, FdName(fd))) return -1;
  return Real<int (*)(int, off_t)>("ftruncate")(fd, size);
}

int fstat(int fd, struct stat* st) {
  if (Fails(kFstat, FdName(fd))) return -1;
  return Real<int (*)(int, struct stat*)>("fstat")(fd, st);
}

// The program makes statx through syscall (musl has no wrapper for it); any
// other system call goes straight on, with all six of its arguments.
long syscall(long number, ...) {
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& arg : a) arg = va_arg(args, long);
  va_end(args);
  if (number == SYS_statx && Fails(kStatx, FdName(static_cast<int>(a[0])))) return -1;
  return Real<long (*)(long, ...)>("syscall")(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int stat(const char* path, struct stat* st) {
  if (Fails(kStat, BaseName(path))) return -1;
  return Real<int (*)(const char*, struct stat*)>("stat")(path, st);
}

int fstatat(int at, const char* path, struct stat* st, int flags) {
  if (Fails(kStat, NameAt(at, path))) return -1;
  return Real<int (*)(int, const char*, struct stat*, int)>("fstatat")(at, path, st, flags);
}

int fstatat64(int at, const char* path, struct stat64* st, int flags) {
  if (Fails(kStat, NameAt(at, path))) return -1;
  return Real<int (*)(int, const char*, struct stat64*, int)>("fstatat64")(at, path, st, flags);
}

// A check of the directory itself (".") is named for the directory.
int faccessat(int fd, const char* path, int mode, int flags) {
  if (Fails(kFaccessat, strcmp(path, ".") == 0 ? FdName(fd) : BaseName(path))) return -1;
  return Real<int (*)(int, const char*, int, int)>("faccessat")(fd, path, mode, flags);
}

int fstatfs(int fd, struct statfs* facts) {
  if (Fails(kFstatfs, FdName(fd))) return -1;
  int rc = Real<int (*)(int, struct statfs*)>("fstatfs")(fd, facts);
  if (const char* type = getenv("HC_FAULT_FSTYPE"); rc == 0 && type != nullptr) {
    facts->f_type = strtol(type, nullptr, 10);
  }
  return rc;
}

int fchown(int fd, uid_t uid, gid_t gid) {
  if (Fails(kFchown, FdName(fd))) return -1;
  return Real<int (*)(int, uid_t, gid_t)>("fchown")(fd, uid, gid);
}

int fchmod(int fd, mode_t mode) {
  if (Fails(kFchmod, FdName(fd))) return -1;
  return Real<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

int rename(const char* from, const char* to) {
  if (Fails(kRename, BaseName(from))) return -1;
  return Real<int (*)(const char*, const char*)>("rename")(from, to);
}

int unlink(const char* path) {
  if (Fails(kUnlink, BaseName(path))) return -1;
  return Real<int (*)(const char*)>("unlink")(path);
}

int renameat(int from_at, const char* from, int to_at, const char* to) {
  if (Fails(kRename, NameAt(from_at, from))) return -1;
  return Real<int (*)(int, const char*, int, const char*)>("renameat")(from_at, from, to_at, to);
}

int unlinkat(int at, const char* path, int flags) {
  if (Fails(kUnlink, NameAt(at, path))) return -1;
  return Real<int (*)(int, const char*, int)>("unlinkat")(at, path, flags);
}

// A link that names a file by its descriptor (AT_EMPTY_PATH, or its name in
// /proc) gives that descriptor's later calls the name it makes.
int linkat(int from_at, const char* from, int to_at, const char* to, int flags) {
  char name[64];
  snprintf(name, sizeof name, "%s", NameAt(to_at, to));
  if (Fails(kLink, name)) return -1;
  int rc = Real<int (*)(int, const char*, int, const char*, int)>("linkat")(from_at, from, to_at,
                                                                            to, flags);
  int fd = -1;
  if ((flags & AT_EMPTY_PATH) != 0 && from[0] == '\0') fd = from_at;
  if (strncmp(from, "/proc/self/fd/", 14) == 0) fd = atoi(from + 14);
  if (rc == 0 && fd >= 0 && fd < 1024) snprintf(fd_names[fd], sizeof fd_names[fd], "%s", name);
  return rc;
}

// Only the record-lock commands are counted: the program's other fcntl
// calls (if any) are none of the tests' business.
int FcntlWith(const char* symbol, int fd, int command, void* argument) {
  bool lock = command == F_SETLK || command == F_SETLKW || command == F_GETLK;
  if (lock && Fails(kFcntl, FdName(fd))) return -1;
  return Real<int (*)(int, int, void*)>(symbol)(fd, command, argument);
}

int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  return FcntlWith("fcntl", fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  return FcntlWith("fcntl64", fd, command, argument);
}

int flock(int fd, int operation) {
  if (Fails(kFlock, FdName(fd))) return -1;
  return Real<int (*)(int, int)>("flock")(fd, operation);
}

}  // extern "C"
