// POSIX implementation of platform.h. No descriptor is opened with O_CLOEXEC:
// the program never starts another, and musl would spend a second system
// call on each open to set it.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#endif

#include "decimal.h"
#include "platform.h"

namespace platform {
namespace {

// Calls `call` again for as long as a signal interrupts it.
template <typename Call>
auto RetryOnInterrupt(Call call) {
  decltype(call()) rc;
  do {
    rc = call();
  } while (rc == -1 && errno == EINTR);
  return rc;
}

Code CodeOf(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return Code::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return Code::kAccessDenied;
    case EEXIST:
      return Code::kExists;
    case EISDIR:
    case ENXIO:  // a FIFO opened for writing with no reader, or a device that is not there
      return Code::kNotRegular;
    default:
      return Code::kFailed;
  }
}

Status Fail(int error, const char* path, size_t path_length) {
  return {CodeOf(error), static_cast<uint32_t>(error), path, path_length};
}
Status Fail(int error, const char* path) { return Fail(error, path, strlen(path)); }
Status Fail(int error, const File& file) { return Fail(error, file.path()); }

// Access of `file` that a replacement could not carry.
Status NotCarried(const File& file) {
  return {Code::kAccessDenied, 0, file.path(), strlen(file.path())};
}

// fstat for a file that the run is about to write, filling in only its type,
// mode, links, owner, group and size. A file's times are not asked for: on
// Linux with fine-grained timestamps (6.13 on), a file whose times someone
// has read gets a fresh timestamp at its next write, which dirties its inode,
// so that each hit's flush would commit the file system's journal as well as
// write the count (twice the disk writes, and a queue at the journal when
// hits come together). Left unasked, a write within the same clock tick as
// the last one leaves the inode as it was. statx is called directly: musl
// has no wrapper for it. A kernel without it (before 4.11), or a sandbox
// that refuses it, gets the plain fstat.
int StatForWrite(int fd, struct stat* st) {
#if defined(__linux__) && defined(SYS_statx)
  // The kernel's statx layout, as far as the fields read here; it writes
  // the whole 256 bytes.
  struct StatxBuffer {
    uint32_t mask;
    uint32_t block_size;
    uint64_t attributes;
    uint32_t links;
    uint32_t owner;
    uint32_t group;
    uint16_t mode;
    uint16_t unused;
    uint64_t inode;
    uint64_t size;
    unsigned char rest[256 - 48];
  };
  static_assert(sizeof(StatxBuffer) == 256);
  constexpr unsigned kType = 0x1, kMode = 0x2, kLinks = 0x4, kOwner = 0x8, kGroup = 0x10,
                     kSize = 0x200;
  constexpr unsigned kWanted = kType | kMode | kLinks | kOwner | kGroup | kSize;
  constexpr int kEmptyPath = 0x1000;  // AT_EMPTY_PATH: the descriptor itself
  StatxBuffer facts = {};             // a call that claims success and writes nothing leaves mask 0
  if (syscall(SYS_statx, fd, "", kEmptyPath, kWanted, &facts) == 0 &&
      (facts.mask & kWanted) == kWanted) {
    *st = {};
    st->st_mode = facts.mode;
    st->st_nlink = facts.links;
    st->st_uid = facts.owner;
    st->st_gid = facts.group;
    st->st_size = static_cast<off_t>(facts.size);
    return 0;
  }
#endif
  return fstat(fd, st);
}

File::Facts FactsOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_size),  st.st_uid, st.st_gid, st.st_mode,
          static_cast<uint32_t>(st.st_nlink), true};
}

// The file's facts: from its open where it looked, else from an fstat now.
Status FactsFor(File& file, File::Facts* facts) {
  if (file.facts().known) {
    *facts = file.facts();
    return {};
  }
  struct stat st;
  if (StatForWrite(file.handle(), &st) != 0) return Fail(errno, file);
  *facts = FactsOf(st);
  return {};
}

// Opens a file in the held directory that must be a regular one. O_NONBLOCK
// keeps a FIFO from holding the run in open(); it changes nothing for a
// regular file. Links have been followed already (trust.h), so a link found
// now was put there since, and is not followed.
Status OpenRegular(const Directory& in, const char* path, int flags, File* file) {
  int fd = RetryOnInterrupt(
      [&] { return openat(in.handle(), NameIn(path), flags | O_NONBLOCK | O_NOFOLLOW); });
  if (fd < 0) return Fail(errno, path);
  struct stat st;
  if (StatForWrite(fd, &st) != 0) {
    int error = errno;
    close(fd);
    return Fail(error, path);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return {Code::kNotRegular, 0, path, strlen(path)};
  }
  file->Adopt(fd, path);
  file->set_facts(FactsOf(st));
  return {};
}

// The one deadline of a run's wait for its lock, shared by all of the lock's
// parts. A part is tried without blocking; while another process holds it,
// the run pauses and tries again, the pauses growing from a few tens of
// microseconds (a hit holds the lock for about that long) to a couple of
// milliseconds. No signal and no timer is involved, so nothing the run
// inherits can stretch the bound or end it early, and a lock that comes free
// on an NFS server is seen within a pause, not after the kernel's own backoff.
// The clock is read only once a part is found taken.
class LockWait {
 public:
  explicit LockWait(uint32_t wait_ms) : wait_ns_(static_cast<long long>(wait_ms) * 1000000) {}

  // Pauses before the next try; false once the deadline has passed (at the
  // first pause already for a wait of nothing: then one try was all).
  bool Pause() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long now_ns = static_cast<long long>(now.tv_sec) * kNanos + now.tv_nsec;
    if (!started_) {
      started_ = true;
      deadline_ns_ = now_ns + wait_ns_;
#if defined(__linux__)
      // A timer slack handed down from the parent (prctl, or a service
      // manager's setting) would let each pause overrun by that much, and
      // the wait with it: the pauses are kept to what they say.
      prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    }
    if (now_ns >= deadline_ns_) return false;
    long long pause = deadline_ns_ - now_ns < pause_ns_ ? deadline_ns_ - now_ns : pause_ns_;
    timespec sleep = {static_cast<time_t>(pause / kNanos), static_cast<long>(pause % kNanos)};
    nanosleep(&sleep, nullptr);  // a signal only cuts the pause short
    if (pause_ns_ < kLongestPauseNs) pause_ns_ *= 2;
    return true;
  }

 private:
  static constexpr long long kNanos = 1000000000;
  static constexpr long long kLongestPauseNs = 2000000;
  long long wait_ns_;
  long long deadline_ns_ = 0;
  bool started_ = false;
  long long pause_ns_ = 50000;
};

// Whether a lock call that would not wait failed because another holds it.
bool Taken(int error) { return error == EWOULDBLOCK || error == EAGAIN || error == EACCES; }

// Calls `try_once` (a lock call that does not wait) until it succeeds, fails
// for another reason than a lock held elsewhere, or the run's wait is over
// (-1, errno EWOULDBLOCK).
template <typename Try>
int TakeWithin(LockWait* wait, Try try_once) {
  for (;;) {
    if (try_once() == 0) return 0;
    if (!Taken(errno) && errno != EINTR) return -1;
    if (!wait->Pause()) {
      errno = EWOULDBLOCK;
      return -1;
    }
  }
}

int TakeFlock(int fd, LockWait* wait) {
  return TakeWithin(wait, [&] { return flock(fd, LOCK_EX | LOCK_NB); });
}

int TakeRecordLock(int fd, LockWait* wait) {
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;  // from the start to the end, however long
  return TakeWithin(wait, [&] { return fcntl(fd, F_SETLK, &whole); });
}

// A file that root has just made in the counter file's directory goes to
// the accounts that count there: the owner, group and access of its sibling
// (the counter file for the lock file, and the other way round) where there
// is one, and otherwise the directory's group with the right to read and
// write it (the group that the directory lets in), never anything for other
// accounts. A run by an administrator must not leave a file that the web
// server's account may not write. Anyone else's files are theirs already.
int GiveAway(const Directory& in, int fd, const char* sibling) {
  if (!in.facts().account.is_root()) return 0;
  struct stat model;
  uid_t owner;
  gid_t group;
  mode_t mode;
  if (fstatat(in.handle(), NameIn(sibling), &model, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(model.st_mode) && !in.RefusesSecondName(static_cast<uint32_t>(model.st_nlink))) {
    owner = model.st_uid;
    group = model.st_gid;
    mode = (model.st_mode & 0660) | 0600;
  } else {
    owner = in.facts().owner;
    group = in.facts().group;
    mode = 0660;
  }
  if (fchown(fd, owner, group) != 0) return -1;
  return fchmod(fd, mode);
}

#if defined(__linux__) && defined(O_TMPFILE) && defined(AT_EMPTY_PATH)
#define HC_UNNAMED_FILES 1
// Gives the unnamed file `fd` (O_TMPFILE) the name `name` in `in`: by its
// descriptor (AT_EMPTY_PATH), which needs CAP_DAC_READ_SEARCH and fails with
// ENOENT without it, and then by its name in /proc. EEXIST where anything
// has that name already.
int LinkUnnamed(const Directory& in, int fd, const char* name) {
  if (linkat(fd, "", in.handle(), name, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT) return -1;
  char by_descriptor[32];
  DescriptorPath(fd, by_descriptor);
  return linkat(AT_FDCWD, by_descriptor, in.handle(), name, AT_SYMLINK_FOLLOW);
}
#endif

// Writes `size` bytes of `data` at the start of the new file `fd`; a failure
// is not looked at (an empty counter file reads as "1" all the same).
void WriteNew(int fd, const char* data, size_t size) {
  for (off_t offset = 0; size > 0;) {
    ssize_t n = RetryOnInterrupt([&] { return pwrite(fd, data, size, offset); });
    if (n <= 0) return;
    data += n;
    offset += n;
    size -= static_cast<size_t>(n);
  }
}

// Makes the new file `path` in `in`, open with `flags` (its access mode and
// O_NONBLOCK), holding `data` and given away (GiveAway, `sibling`); -1 with
// errno where it cannot be made, EEXIST where anything has the name. Neither
// the write nor the giving away is looked at: a file root could not give
// away still counts for root. A run by root, which is the one that gives
// files away, makes it unnamed and names it only once it is complete: a run
// killed in between leaves nothing, where a file made under its name first
// would stay root's, locking the web server's account out for good. A file
// system that makes no unnamed files (NFS, a kernel before 3.11), or a
// system that lets the run name none (no capability, no /proc), gets the
// file made under its name first.
int MakeGivenAway(const Directory& in, const char* path, int flags, mode_t mode,
                  const char* sibling, const char* data, size_t size) {
  const char* name = NameIn(path);
#if defined(HC_UNNAMED_FILES)
  if (in.facts().account.is_root()) {
    int fd = RetryOnInterrupt(
        [&] { return openat(in.handle(), ".", O_TMPFILE | (flags & O_ACCMODE), mode); });
    if (fd >= 0) {
      GiveAway(in, fd, sibling);
      WriteNew(fd, data, size);
      if (LinkUnnamed(in, fd, name) == 0) return fd;
      const int error = errno;
      close(fd);
      errno = error;
      if (error != ENOENT && error != EPERM) return -1;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return -1;
    }
  }
#endif
  int fd = RetryOnInterrupt(
      [&] { return openat(in.handle(), name, flags | O_CREAT | O_EXCL | O_NOFOLLOW, mode); });
  if (fd < 0) return -1;
  GiveAway(in, fd, sibling);
  WriteNew(fd, data, size);
  return fd;
}

// Whether the file system that holds `fd` keeps its data on this machine's
// own disks or in its memory. Anything else (NFS, SMB, Ceph, 9p, FUSE, which
// may be any of them), and one whose kind cannot be told, is taken for one
// whose other clients cache, and lock, on their own.
bool LocalFileSystem(int fd) {
#if defined(__linux__)
  struct statfs facts;
  if (RetryOnInterrupt([&] { return fstatfs(fd, &facts); }) != 0) return false;
  switch (static_cast<unsigned long>(facts.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0xF2F52010:  // F2FS
    case 0x2FC12FC1:  // ZFS
    case 0xCA451A4E:  // bcachefs
    case 0x3153464A:  // JFS
    case 0x52654973:  // ReiserFS
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0x794C7630:  // overlayfs, over local layers as containers make it
      return true;
    default:
      return false;
  }
#else
  (void)fd;
  return false;
#endif
}

// A lock file that the run cannot use (`error`: the system's reason, or 0
// for something other than a regular file at its name): on a local file
// system the run does without it (-1, `*status` untouched), since the
// directory's lock keeps out every run there. On any other, runs on other
// machines that share the counter file are kept out by the lock file alone:
// the run fails, saying so.
int DoWithoutLockFile(const Directory& in, const char* path, int error, Status* status) {
  if (!LocalFileSystem(in.handle())) {
    *status = {Code::kNeedsLockFile, static_cast<uint32_t>(error), path, strlen(path)};
  }
  return -1;
}

// Opens the lock file for writing, making it where it is missing, with no
// access for other accounts (a read lock needs only the right to read). -1
// with `*status` untouched where this account may not, or where something
// other than a regular file has its name, on a local file system (the run
// then does without it); on any other, that fails the run (kNeedsLockFile).
int OpenLockFile(const Directory& in, const char* path, const char* counter_path, Status* status) {
  constexpr int kFlags = O_RDWR | O_NONBLOCK | O_NOFOLLOW;
  const char* name = NameIn(path);
  int fd = RetryOnInterrupt([&] { return openat(in.handle(), name, kFlags); });
  bool missing = false;  // none there, and this account may not make one
  if (fd < 0 && errno == ENOENT) {
    // Root's file starts closed to all but root, until GiveAway decides.
    const mode_t mode = in.facts().account.is_root() ? 0600 : 0660;
    fd = MakeGivenAway(in, path, kFlags, mode, counter_path, nullptr, 0);
    missing = fd < 0 && errno != EEXIST;
    if (fd < 0 && errno == EEXIST) {
      fd = RetryOnInterrupt([&] { return openat(in.handle(), name, kFlags); });
    }
  }
  if (fd < 0) {
    // No right to it, or a link or a directory at its name: do without it,
    // where the directory's lock is enough.
    // Anything else (an I/O error, a shared file system that failed) fails
    // the run, so that runs on other machines are never let in by mistake.
    const int error = errno;
    Code code = CodeOf(error);
    if (code != Code::kAccessDenied && code != Code::kNotRegular && error != ELOOP) {
      *status = Fail(error, path);
      return -1;
    }
    // A file that is not there is what an administrator has to set right,
    // whatever kept the run from making it.
    return DoWithoutLockFile(in, path, missing && code == Code::kAccessDenied ? ENOENT : error,
                             status);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *status = Fail(errno, path);
    close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return DoWithoutLockFile(in, path, 0, status);
  }
  // A second name for it may be another account's hard link to a file of
  // root's, which the run would open for writing and lock.
  if (in.RefusesSecondName(static_cast<uint32_t>(st.st_nlink))) {
    *status = {Code::kUntrusted, 0, path, strlen(path)};
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Status Failure(uint32_t os_error, const char* path, size_t length) {
  return Fail(static_cast<int>(os_error), path, length);
}

const char* NameIn(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

size_t DirectoryLength(const char* path) {
  const size_t length = static_cast<size_t>(NameIn(path) - path);
  return length > 1 ? length - 1 : length;
}

size_t DescribeFailure(const Status& status, char* out, size_t capacity) {
  const char* reason;
  switch (status.code) {
    case Code::kBusy:
      reason = kBusyReason;
      break;
    case Code::kNotRegular:
      reason = kNotRegularReason;
      break;
    case Code::kUntrusted:
      reason = kUntrustedReason;
      break;
    case Code::kTooBig:
      reason = kTooBigReason;
      break;
    case Code::kNotPicture:
      reason = kNotPictureReason;
      break;
    case Code::kNeedsLockFile:
      reason =
          status.os_error != 0 ? strerror(static_cast<int>(status.os_error)) : kNotRegularReason;
      break;
    default:
      reason = status.os_error != 0 ? strerror(static_cast<int>(status.os_error)) : "failed";
  }
  size_t length = 0;
  auto put = [&](const char* text, size_t size) {
    if (size > capacity - length) size = capacity - length;
    memcpy(out + length, text, size);
    length += size;
  };
  if (status.path != nullptr) {
    // A directory part of no length is the working directory.
    if (status.path_length == 0) {
      put(".", 1);
    } else {
      put(status.path, status.path_length);
    }
    put(": ", 2);
  }
  put(reason, strlen(reason));
  if (status.code == Code::kNeedsLockFile) put(kNeedsLockFileReason, strlen(kNeedsLockFileReason));
  return length;
}

File::~File() {
  if (open_) close(handle_);
}

Directory::~Directory() {
  if (open_) close(handle_);
}

void Directory::Adopt(int handle, const Facts& facts) {
  if (open_) close(handle_);
  handle_ = handle;
  facts_ = facts;
  open_ = true;
}

Status OpenForUpdate(const Directory& in, const char* path, File* file, Status* write_refused) {
  Status status = OpenRegular(in, path, O_RDWR, file);
  // A file this account may only read is still shown, and its rewrite is
  // refused later with the reason the system gave here.
  if (status.code == Code::kAccessDenied) {
    *write_refused = status;
    status = OpenRegular(in, path, O_RDONLY, file);
  }
  return status;
}

Status CreateGivenAway(const Directory& in, const char* path, const char* sibling, const char* data,
                       size_t size, File* file) {
  int fd = MakeGivenAway(in, path, O_WRONLY, 0666, sibling, data, size);
  if (fd < 0) return Fail(errno, path);
  file->Adopt(fd, path);
  return {};
}

Status CreateExclusive(const Directory& in, const char* path, File* file) {
  int fd = RetryOnInterrupt([&] {
    return openat(in.handle(), NameIn(path), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  });
  if (fd < 0) return Fail(errno, path);
  file->Adopt(fd, path);
  return {};
}

Status OpenForWrite(const Directory& in, const char* path, File* file) {
  return OpenRegular(in, path, O_WRONLY, file);
}

Status Read(File& file, char* buf, size_t size, size_t* got) {
  // A regular file gives fewer bytes than asked for only at its end (no
  // signal handler is set that could cut a read short), so one read of a
  // file that short is the whole of it.
  ssize_t n = RetryOnInterrupt([&] { return read(file.handle(), buf, size); });
  if (n < 0) return Fail(errno, file);
  *got = static_cast<size_t>(n);
  return {};
}

Status WriteAt(File& file, uint64_t offset, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = RetryOnInterrupt(
        [&] { return pwrite(file.handle(), data, size, static_cast<off_t>(offset)); });
    if (n < 0) return Fail(errno, file);
    if (n == 0) return Fail(EIO, file);  // no progress: never loop on it
    data += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return {};
}

Status Size(File& file, uint64_t* size) {
  File::Facts facts;
  Status status = FactsFor(file, &facts);
  if (status.ok()) *size = facts.size;
  return status;
}

Status Truncate(File& file, uint64_t size) {
  if (RetryOnInterrupt([&] { return ftruncate(file.handle(), static_cast<off_t>(size)); }) != 0) {
    return Fail(errno, file);
  }
  return {};
}

Status Sync(File& file) {
  if (RetryOnInterrupt([&] { return fsync(file.handle()); }) != 0) return Fail(errno, file);
  return {};
}

Status SyncShared(File& file) {
#if defined(__linux__)
  // The wait reports a failed write of the file's data (another run's flush
  // of the same page, or the kernel's own writeback) and marks it seen for
  // this descriptor, so the fsync after it would not report it again: its
  // failure is the run's. Only a kernel or a sandbox without the call lets
  // the fsync alone decide.
  if (RetryOnInterrupt(
          [&] { return sync_file_range(file.handle(), 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE); }) != 0 &&
      errno != ENOSYS && errno != EPERM) {
    return Fail(errno, file);
  }
#endif
  return Sync(file);
}

bool SharesOneCache(File& file) { return LocalFileSystem(file.handle()); }

Status Close(File& file) {
  const char* path = file.path();
  // On Linux the descriptor is gone even when close reports EINTR, so it is
  // never retried; the error still counts, since data may not have been written.
  if (close(file.Release()) != 0) return Fail(errno, path);
  return {};
}

Status ReplacementCanKeepAccess(const Directory& in, File& file) {
  File::Facts facts;
  Status status = FactsFor(file, &facts);
  if (!status.ok()) return status;
  // A new file is this account's; only root may give it to another.
  const Account& account = in.facts().account;
  if (facts.owner != account.user && !account.is_root()) return NotCarried(file);
  // Access kept in extended attributes (an ACL, or anything a program put
  // there) would not come along. The security label that some systems give
  // every file is the directory's business, not this file's, so it alone
  // does not count.
  char names[256];
  ssize_t listed = flistxattr(file.handle(), names, sizeof names);
  if (listed < 0 && errno == ERANGE) return NotCarried(file);
  for (ssize_t at = 0; at < listed;) {
    const char* name = names + at;
    if (strcmp(name, "security.selinux") != 0) return NotCarried(file);
    at += static_cast<ssize_t>(strlen(name)) + 1;
  }
  return {};
}

Status CopyAccess(File& from, File& to) {
  File::Facts original;
  Status status = FactsFor(from, &original);
  if (!status.ok()) return status;
  struct stat replacement;
  if (fstat(to.handle(), &replacement) != 0) return Fail(errno, to);
  // Owner first: a change of owner may clear the set-id bits, which the mode
  // change below then restores. An account that may not give the file away
  // may still be able to keep its group.
  if (original.owner != replacement.st_uid || original.group != replacement.st_gid) {
    if (fchown(to.handle(), original.owner, original.group) != 0) {
      if (errno != EPERM) return Fail(errno, to);
      if (original.owner != replacement.st_uid) return Fail(EPERM, to);
      if (fchown(to.handle(), static_cast<uid_t>(-1), original.group) != 0) {
        return Fail(errno, to);
      }
    }
  }
  // Usually the umask already gave the same bits; then there is nothing to do.
  const mode_t bits = static_cast<mode_t>(original.mode) & 07777;
  if ((replacement.st_mode & 07777) != bits && fchmod(to.handle(), bits) != 0) {
    return Fail(errno, to);
  }
  return {};
}

Status Replace(const Directory& in, const char* from, const char* to) {
  // The new file's data was synced before this; SyncDirectory makes the new
  // name durable after it.
  if (renameat(in.handle(), NameIn(from), in.handle(), NameIn(to)) != 0) return Fail(errno, to);
  return {};
}

Status Remove(const Directory& in, const char* path) {
  if (unlinkat(in.handle(), NameIn(path), 0) != 0 && errno != ENOENT) return Fail(errno, path);
  return {};
}

Lock::~Lock() { Unlock(*this); }

Status LockName(const char* counter_path, char* out) {
  static constexpr char kSuffix[] = ".lock";
  const size_t length = strlen(counter_path);
  if (length + sizeof kSuffix > kMaxPath) return Fail(ENAMETOOLONG, counter_path, length);
  memcpy(out, counter_path, length);
  memcpy(out + length, kSuffix, sizeof kSuffix);
  return {};
}

Status LockCounter(const Directory& in, const char* counter_path, const char* lock_name, Lock* lock,
                   uint32_t wait_ms) {
  // The lock on this machine is taken on the counter file's directory, not on
  // the file: the file is replaced by a rename on every hit, and a lock on
  // the old file would not stop a run that opens the new one. The directory
  // is never replaced, and every run holds it open. A failure names it.
  const size_t named = DirectoryLength(counter_path);
  // The lock file is opened (or made) before any part is taken: the fewer
  // calls a run makes while it holds the directory's lock, the fewer runs
  // find it taken.
  Status status;
  int lock_file = OpenLockFile(in, lock_name, counter_path, &status);
  if (!status.ok()) return status;
  LockWait wait(wait_ms);
  if (TakeFlock(in.handle(), &wait) != 0) {
    int error = errno;
    if (lock_file >= 0) close(lock_file);
    if (error == EWOULDBLOCK) return {Code::kBusy, 0, counter_path, named};
    return Fail(error, counter_path, named);
  }
  // Then the lock file's record lock, always second, so that no two runs
  // ever wait for each other's parts in opposite orders; what is left of the
  // same wait bounds it.
  if (lock_file >= 0 && TakeRecordLock(lock_file, &wait) != 0) {
    int error = errno;
    close(lock_file);
    flock(in.handle(), LOCK_UN);
    if (error == EWOULDBLOCK) return {Code::kBusy, 0, lock_name, strlen(lock_name)};
    return Fail(error, lock_name);
  }
  lock->Adopt(in.handle(), lock_file);
  return {};
}

void Unlock(Lock& lock) {
  if (lock.held_ && !lock.released_) {
    // Closing the lock file lets its record lock go, in the one call that
    // its close would have cost anyway.
    if (lock.lock_file_ >= 0) close(lock.lock_file_);
    lock.lock_file_ = -1;
    flock(lock.handle_, LOCK_UN);
    lock.released_ = true;
  }
}

Account CurrentAccount() {
#if defined(__linux__)
  const uint32_t started = static_cast<uint32_t>(getauxval(AT_EUID));
#else
  const uint32_t started = static_cast<uint32_t>(geteuid());
#endif
  // Only BecomeAccount changes the account, and only for a run by root.
  if (started != 0) return {started, false};
  const uint32_t now = static_cast<uint32_t>(geteuid());
  return {now, now != 0};
}

bool StartedByAdministrator() {
  // The real user, which neither a set-user-ID bit nor BecomeAccount changes.
  return getuid() == 0;
}

Status BecomeAccount(uint32_t user, uint32_t group, Account* account) {
  // Groups first, while the run may still change them; the user last. The
  // change of effective user from root clears every capability the run
  // could act with.
  if (setgroups(0, nullptr) != 0 || setgid(group) != 0 ||
      setresuid(static_cast<uid_t>(-1), user, static_cast<uid_t>(-1)) != 0) {
    return {CodeOf(errno), static_cast<uint32_t>(errno), nullptr, 0};
  }
  *account = {user, true};
  return {};
}

Status SyncDirectory(const Directory& in, const char* counter_path) {
  if (RetryOnInterrupt([&] { return fsync(in.handle()); }) != 0) {
    return Fail(errno, counter_path, DirectoryLength(counter_path));
  }
  return {};
}

namespace {
// ioctl's request is an unsigned long in glibc and an int in musl; the kernel
// takes 32 bits of it either way.
template <typename Request>
int CallIoctl(int (*call)(int, Request, ...), int fd, unsigned long request, int* argument) {
  return call(fd, static_cast<Request>(request), argument);
}
}  // namespace

bool DirectoryAllowsReplacement(const Directory& in) {
  // The system's own answer for this account, ACLs and read-only mounts
  // included: one call, where trying to make the temporary file would cost
  // a failed open and tell no more.
  // A run by root that took on another account is still root's by its real
  // user: the check must then go by the effective one.
  const int by = in.facts().account.taken_on ? AT_EACCESS : 0;
  if (faccessat(in.handle(), ".", W_OK, by) != 0) return false;
#if defined(__linux__)
  // The inode flags of Linux file systems (FS_IOC_GETFLAGS, which passes an
  // int whatever its definition says): append-only 0x20, immutable 0x10.
  constexpr unsigned long kGetFlags = _IOR('f', 1, long);
  constexpr int kAppendOnly = 0x20;
  constexpr int kImmutable = 0x10;
  int flags = 0;
  if (CallIoctl(ioctl, in.handle(), kGetFlags, &flags) == 0 &&
      (flags & (kAppendOnly | kImmutable)) != 0) {
    return false;
  }
#endif
  return true;
}

void PrepareProcess() {
  // A web server that has stopped reading must not kill the run with SIGPIPE:
  // by the time the output is written the count is stored, and the status
  // should say so. A file size limit must not kill it with SIGXFSZ part-way
  // through a rewrite: the write then fails with EFBIG, and the rewrite puts
  // the old count back and says so.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

bool IsHeadRequest() {
  const char* method = getenv("REQUEST_METHOD");
  return method != nullptr && strcmp(method, "HEAD") == 0;
}

namespace {
// CONTENT_LENGTH as a number: 0 where it is not set or not all digits, and
// `most` where it is more.
size_t ContentLength(size_t most) {
  const char* text = getenv("CONTENT_LENGTH");
  if (text == nullptr) return 0;
  size_t length = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return 0;
    length = length * 10 + static_cast<size_t>(*c - '0');
    if (length > most) return most;
  }
  return length;
}
}  // namespace

void DrainRequestBody(size_t most, int ms) {
  size_t left = ContentLength(most);
  if (left == 0) return;
  static char sink[16 * 1024];
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (left > 0) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long spent =
        (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
    if (spent >= ms) return;
    pollfd in = {STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&in, 1, static_cast<int>(ms - spent));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t n = read(STDIN_FILENO, sink, left < sizeof sink ? left : sizeof sink);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    left -= static_cast<size_t>(n);
  }
}

bool RequestVariableEndsWith(const char* name, const char* suffix) {
  const char* value = getenv(name);
  if (value == nullptr) return false;
  const size_t length = strlen(value), suffix_length = strlen(suffix);
  return length >= suffix_length &&
         memcmp(value + length - suffix_length, suffix, suffix_length) == 0;
}

namespace {

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity identity = {};
  identity.device = static_cast<uint64_t>(st.st_dev);
  identity.inode = static_cast<uint64_t>(st.st_ino);
  identity.size = static_cast<uint64_t>(st.st_size);
  identity.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return identity;
}

}  // namespace

Status ReadWholeFile(const char* path, unsigned char* buf, size_t capacity, size_t* got,
                     FileIdentity* identity) {
  // Not blocking: a FIFO at the name must not hold the run until a writer
  // comes; it is refused below.
  const int fd =
      RetryOnInterrupt([&] { return open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
  if (fd < 0) return Fail(errno, path);
  File file;
  file.Adopt(fd, path);
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(errno, path);
  if (!S_ISREG(st.st_mode)) return {Code::kNotRegular, 0, path, strlen(path)};
  const Status too_big = {Code::kTooBig, 0, path, strlen(path)};
  if (static_cast<uint64_t>(st.st_size) > capacity) return too_big;
  *identity = IdentityOf(st);
  size_t total = 0;
  for (;;) {
    // Once it is full, one byte more says whether the file grew past it.
    unsigned char past;
    const bool full = total == capacity;
    ssize_t n = RetryOnInterrupt(
        [&] { return full ? read(fd, &past, 1) : read(fd, buf + total, capacity - total); });
    if (n < 0) return Fail(errno, path);
    if (n == 0) break;
    if (full) return too_big;
    total += static_cast<size_t>(n);
  }
  *got = total;
  return {};
}

Status CheckFolder(const char* path) {
  struct stat st;
  if (RetryOnInterrupt([&] { return stat(path, &st); }) != 0) return Fail(errno, path);
  if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR, path);
  return {};
}

Status IdentifyFile(const char* path, FileIdentity* identity) {
  struct stat st;
  if (RetryOnInterrupt([&] { return stat(path, &st); }) != 0) return Fail(errno, path);
  *identity = IdentityOf(st);
  return {};
}

namespace {
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = RetryOnInterrupt([&] { return write(fd, data, size); });
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}
}  // namespace

void WriteStdout(const char* data, size_t size) { WriteAll(STDOUT_FILENO, data, size); }

void WriteStderr(const char* data, size_t size) { WriteAll(STDERR_FILENO, data, size); }

void WriteSystemLog(const char* socket_path, const char* data, size_t size) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const size_t path_length = strlen(socket_path);
  if (path_length >= sizeof address.sun_path) return;
  memcpy(address.sun_path, socket_path, path_length + 1);
  // "<11>": the user facility's error level; the line names the program.
  char message[1024] = "<11>";
  if (size > 0 && data[size - 1] == '\n') --size;
  if (size > sizeof message - 4) size = sizeof message - 4;
  memcpy(message + 4, data, size);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sendto(fd, message, size + 4, MSG_DONTWAIT | MSG_NOSIGNAL,
         reinterpret_cast<const sockaddr*>(&address), sizeof address);
  close(fd);
}

void DescriptorPath(int fd, char (&out)[32]) {
  static constexpr char kPrefix[] = "/proc/self/fd/";
  memcpy(out, kPrefix, sizeof kPrefix);
  constexpr size_t kDigitsAt = sizeof kPrefix - 1;
  static_assert(kDigitsAt + decimal::kMaxDigits < sizeof out);
  out[kDigitsAt + decimal::Format(static_cast<uint32_t>(fd), out + kDigitsAt)] = '\0';
}

}  // namespace platform
