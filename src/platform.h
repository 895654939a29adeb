// The few operating-system services a hit run needs, one implementation per OS
// (platform_posix.cc, platform_win32.cc); the build picks one. Every call
// reports failure as a Status value and never throws.
//
// The program's sources include the C headers (<string.h>, not <cstring>):
// the release POSIX program is built against musl libc, and libstdc++'s
// wrappers of them expect glibc. Nothing of the C++ library is used.
#ifndef HIT_COUNTER_PLATFORM_H_
#define HIT_COUNTER_PLATFORM_H_

#include <stddef.h>
#include <stdint.h>

namespace platform {

#if defined(_WIN32)
using PathChar = wchar_t;
using NativeHandle = void*;
// Turns a narrow string literal (or a concatenation of them) into a path literal.
#define HC_PATH(literal) L"" literal
#else
using PathChar = char;
using NativeHandle = int;
#define HC_PATH(literal) literal
#endif

// The longest path the program handles, in PathChars, ending zero included.
inline constexpr size_t kMaxPath = 4096;

// Only the distinctions that the counter logic acts on are kept.
enum class Code {
  kOk,
  kNotFound,      // no file (or no directory) by that name
  kAccessDenied,  // it exists, but this account may not do that to it
  kBusy,          // another process held the lock for longer than a run waits
  kNotRegular,    // something other than a regular file has the counter file's name
  kUntrusted,     // a step of the path that a run by root does not take: another
                  // account may change it
  kExists,        // a file to be created is there already
  kFailed,        // anything else: full disk, I/O error, size limit, ...
};

// The result of a call. A failure keeps what an operator needs to find its
// cause: the file it concerns and the system's own error number. The file is
// the first `path_length` characters of `path`, which is the caller's string
// and outlives the run; nothing is copied.
struct Status {
  Code code = Code::kOk;
  uint32_t os_error = 0;  // errno, or GetLastError(); 0 where the system gave none
  const PathChar* path = nullptr;
  size_t path_length = 0;

  bool ok() const { return code == Code::kOk; }
};

// The program's own words for the failures the system has none for.
inline constexpr char kBusyReason[] = "locked by another process for longer than a run waits";
inline constexpr char kNotRegularReason[] = "not a regular file";
inline constexpr char kUntrustedReason[] =
    "another account may change this, and the run does not go by it";

// Writes "FILE: REASON" for a failed status into `out` (UTF-8, no line end,
// cut short to fit, no ending zero) and returns its length. REASON is the
// system's own text for the error (strerror, FormatMessageW).
size_t DescribeFailure(const Status& status, char* out, size_t capacity);

// An open file, which remembers the path it was opened by so that a failure
// on it can name it. Closing is explicit where its result matters (Close
// below); one still open when it goes out of scope is closed with the error
// ignored, so that no path through a run leaves a file open.
class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return open_; }
  NativeHandle handle() const { return handle_; }
  const PathChar* path() const { return path_; }
  // Takes charge of a handle that is open on `path`: the opens below, and a
  // test that hands in a file it made itself.
  void Adopt(NativeHandle handle, const PathChar* path) {
    handle_ = handle;
    path_ = path;
    open_ = true;
  }
  // Hands the handle over to a caller that closes it; the file is closed as
  // far as this object knows.
  NativeHandle Release() {
    open_ = false;
    return handle_;
  }

  // What the open found out about the file (POSIX: the fstat that made sure
  // it is a regular file), so that later calls need not ask again: under the
  // lock nothing of ours changes it until the rewrite does.
  struct Facts {
    uint64_t size = 0;
    uint32_t owner = 0;
    uint32_t group = 0;
    uint32_t mode = 0;
    bool known = false;
  };
  const Facts& facts() const { return facts_; }
  void set_facts(const Facts& facts) { facts_ = facts; }

 private:
  NativeHandle handle_{};
  const PathChar* path_ = nullptr;
  bool open_ = false;
  Facts facts_;
};

// Opens an existing regular file for reading, and for writing too where this
// account may; where it may not, `*write_refused` is the system's reason
// (otherwise it is left ok). One open serves the read and a rewrite in place.
// kNotFound when there is none, kNotRegular (at once, never waiting) when the
// name is a FIFO, a device, a socket or a directory.
Status OpenForUpdate(const PathChar* path, File* file, Status* write_refused);

// Creates a new file for writing; fails if anything already has that name.
Status CreateExclusive(const PathChar* path, File* file);

// Opens an existing regular file for writing at its start, without emptying
// it; kNotRegular as OpenForUpdate.
Status OpenForWrite(const PathChar* path, File* file);

// Reads the file's first bytes, up to `size` of them, into `buf`; `*got` is
// the count, fewer than `size` only where the file ends. A read error is a
// failure, never a short read: an error must not pass for the end of a file,
// or the text it cut short would be taken for its content.
Status Read(File& file, char* buf, size_t size, size_t* got);

// Writes all of `data` at byte `offset` of the file, or fails.
Status WriteAt(File& file, uint64_t offset, const char* data, size_t size);

// The file's length in bytes: as its open found it, where the open looked.
Status Size(File& file, uint64_t* size);

// Cuts (or extends with zero bytes) the file to `size` bytes.
Status Truncate(File& file, uint64_t size);

// Returns once the file's data is on the disk (fsync / FlushFileBuffers).
Status Sync(File& file);

// Sync for a file that other processes may be flushing at the same moment
// (the counter file, flushed after the lock). On Linux it first waits, with
// nothing held, for the writes of the file that are already on their way to
// the disk: a flush that found one under way would wait for it while keeping
// the file's page locked, and every run writing the next count would queue
// behind it, in the lock. The same guarantee as Sync: a failed write of the
// file's data that the wait finds fails it.
Status SyncShared(File& file);

// Whether every process that may open the file sees its writes through one
// cache, so that a write made under the lock reaches the next holder before
// it is flushed: a local file system. False for a network file system (an
// NFS client keeps writes until a flush, and the lock that other machines
// see is on another file) and for any this layer does not know.
bool SharesOneCache(File& file);

// Closes the file and reports whether the close itself succeeded. The file
// counts as closed afterwards either way.
Status Close(File& file);

// Whether a new file that this process makes could be given all of the
// access of `file`: kAccessDenied when it could not (a file of another
// account, which only root may give a file to; access kept in extended
// attributes such as an ACL, which a new file does not carry). Then only a
// rewrite in place keeps the file's access.
Status ReplacementCanKeepAccess(File& file);

// Gives `to` the access of `from`: its permission bits and, where this
// process may set them, its owner and group. kAccessDenied when `to` could
// not be given all of it (a group this account may not hand out).
Status CopyAccess(File& from, File& to);

// Atomically puts the file at `from` in place of the one at `to`.
Status Replace(const PathChar* from, const PathChar* to);

// Deletes the file at `path`. Success when there was none.
Status Remove(const PathChar* path);

// An exclusive lock on the counter file, shared by every process that uses
// the same counter file, on this machine and (POSIX) on every machine that
// shares its directory over NFS. The operating system drops it when its
// holder dies, so a killed run never leaves the others waiting.
class Lock {
 public:
  Lock() = default;
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Takes charge of the lock's handles (LockCounter does): the one locked on
  // this machine, and (POSIX) the lock file's, or an invalid handle for none.
  void Adopt(NativeHandle handle, NativeHandle lock_file) {
    handle_ = handle;
    lock_file_ = lock_file;
    held_ = true;
  }
  NativeHandle handle() const { return handle_; }

 private:
  friend void Unlock(Lock& lock);
  NativeHandle handle_{};
  NativeHandle lock_file_{};
  bool held_ = false;
  bool released_ = false;
};

// How long a run waits for another run's lock before it gives up. A burst of
// 64 concurrent hits waits well under half a second for the last of them;
// web servers give up on a page after 30 to 60 seconds.
inline constexpr unsigned kLockWaitSeconds = 5;

// The name that the lock for `counter_path` goes by, in `out` of kMaxPath
// PathChars: POSIX, the lock file beside the counter file ("Counter.Txt.lock"),
// which is made where it is missing and never renamed or removed; Windows,
// the named mutex. kFailed when it does not fit.
Status LockName(const PathChar* counter_path, PathChar* out);

// Waits until this process holds the lock for `counter_path`, at most
// kLockWaitSeconds from the first try to the last, whatever parts the lock
// has; kBusy when another process kept it that long. The wait uses no signal
// and no timer, so nothing that the run inherits (a blocked or ignored
// SIGALRM, a parent's timer) can stretch or cut it. It is held until Unlock
// or until `lock` goes out of scope. kNotFound when the file's directory does
// not exist. `lock_name` comes from LockName.
//
// POSIX: the lock is a flock on the counter file's directory, which every
// run can take, and a write lock (fcntl) on the lock file, both tried without
// blocking and tried again after short pauses. Only the second holds across
// NFS clients, where flock stays on one machine; where the lock file cannot
// be opened for writing (a directory this account may not write, with no
// lock file made in advance), the run goes on with the first, which still
// keeps out every run on this machine. A lock file that the run makes has no
// access for other accounts, which could otherwise hold a read lock on it.
// Windows: a named mutex.
Status LockCounter(const PathChar* counter_path, const PathChar* lock_name, Lock* lock);

// Lets other runs in at once, while this one finishes what no longer needs
// them kept out (Sync, SyncDirectory). Safe to call on a lock not held.
void Unlock(Lock& lock);

// A run by root (POSIX) takes on the account that controls the directory of
// `path`. The path is walked one step at a time from its start, each step
// held open and looked at as it is, links not followed but read: the first
// directory or link on it that belongs to another account makes the run
// that account, with that step's group and no other, before anything past
// it is looked at. From then on the system checks every file access as it
// would for that account (the web server's, usually), so nothing it made or
// changes later can lead the run to what it could not reach itself; files
// the run makes are that account's, as its own runs' are. A step that the
// run cannot safely take is kUntrusted and ends the run: a directory on the
// way whose names other accounts may change (not sticky), or a step of
// another account's in root's group, whose rights that account does not
// have. Where other accounts may write the counter's own directory, a run
// by root goes on there, refusing a file with a second name (a hard link
// may be another account's). A path that root alone controls leaves the
// run as it is, and so is any run but root's. Windows: does nothing.
Status ActAsDirectoryOwner(const PathChar* path);

// Gives a file that this process has just made in the counter file's
// directory (which `lock` holds open) to the accounts that count there, where
// the process may (a run by root, which ActAsDirectoryOwner left root, so in
// a directory of root's): the owner, group and access of `sibling` (the
// other of the counter file and the lock file) where it is there; otherwise
// the directory's group, with the right to read and write. POSIX; on
// Windows the file inherits the directory's ACL, and this does nothing.
Status GiveToCountingAccounts(File& file, const Lock& lock, const PathChar* sibling);

// Makes a rename in the counter file's directory durable: after this returns
// success, a power cut brings back the renamed file, not the name's old one.
// `lock` holds the directory open (POSIX); on Windows the rename was already
// written through, and this does nothing.
Status SyncDirectory(const Lock& lock, const PathChar* counter_path);

// Whether the counter file may be replaced by a new file in its directory:
// false for a directory that this account may not write (the set-up that
// keeps the web server's account from making files there), and for an
// append-only one, where a temporary file could be made but never renamed or
// removed again. The counter file is then rewritten in place.
bool DirectoryAllowsReplacement(const Lock& lock);

// Follows symbolic links at `path` to the name of the file that they lead to
// (which need not exist yet), in `out` of kMaxPath PathChars. The counter
// file is that file: it is read, locked and replaced in its own directory, so
// a link stays a link. Returns `path` itself when it is no link. A run by
// root follows only links that root made (kUntrusted for any other), as the
// system does in shared directories: another account's link must not choose
// the files that root reads and writes.
const PathChar* FollowLinks(const PathChar* path, PathChar* out, Status* status);

// Sets up the process before any output: a closed standard output must not end
// the run, a file size limit must be a write error rather than the end of the
// run, and output bytes must pass untranslated.
void PrepareProcess();

// Whether the CGI request that started the process is a HEAD request
// (REQUEST_METHOD), which is answered with headers alone. Only the CGI
// program asks.
bool IsHeadRequest();

// Writes `data` to standard output. Errors are not reported: the count is
// already stored, and nobody is listening to hear about it.
void WriteStdout(const char* data, size_t size);

// Writes `data` to standard error, where web servers keep a program's
// complaints in their error log. Errors are not reported.
void WriteStderr(const char* data, size_t size);

// Sends `data`, one line, to the system log as an error (POSIX: a datagram
// to the syslog socket at `socket_path`, which journald or rsyslog reads).
// It never waits: where nothing listens, or the log is full, the line is
// dropped. Windows: does nothing.
void WriteSystemLog(const char* socket_path, const char* data, size_t size);

}  // namespace platform

#endif  // HIT_COUNTER_PLATFORM_H_
