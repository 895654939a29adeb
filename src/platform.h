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
  kNotFound,       // no file (or no directory) by that name
  kAccessDenied,   // it exists, but this account may not do that to it
  kBusy,           // another process held the lock for longer than a run waits
  kNotRegular,     // something other than a regular file has the counter file's name
  kUntrusted,      // a step of the path, a link or a file that the run does not
                   // take: another account may change it (trust.h)
  kExists,         // a file to be created is there already
  kNeedsLockFile,  // POSIX: the lock file cannot be used (`os_error` says why, 0
                   // for something other than a regular file at its name), on a
                   // file system that may be shared with other machines
  kTooBig,         // a file to be read whole holds more than the caller takes
  kNotPicture,     // a file to be shown as a picture is none (no GIF)
  kFailed,         // anything else: full disk, I/O error, size limit, ...
};

// What lets other accounts change the names in a directory that a run
// refused to go through (kUntrusted), so that its message can say what to
// change. kUnsaid for every other refusal.
enum class SharedBy : uint8_t {
  kUnsaid,
  kEveryone,        // its mode lets every account write it
  kGroupMember,     // /etc/group lists `account` in its group (under one of its names)
  kGroupPassword,   // /etc/group itself sets a password for its group
  kGroupsOwn,       // its group is `account`'s own (/etc/passwd)
  kShadowMember,    // /etc/gshadow makes `account` (kNoAccount: a name that
                    // is no account) a member or administrator of its group
  kShadowPassword,  // /etc/gshadow sets a password for its group
  kGroupUntold,     // who is in its group cannot be told
  kAcl,             // its ACL lets another account or group write it
};
inline constexpr uint32_t kNoAccount = 0xffffffff;

// The result of a call. A failure keeps what an operator needs to find its
// cause: the file it concerns and the system's own error number. The file is
// the first `path_length` characters of `path`, which is the caller's string
// and outlives the run; nothing is copied.
struct Status {
  Code code = Code::kOk;
  uint32_t os_error = 0;  // errno, or GetLastError(); 0 where the system gave none
  const PathChar* path = nullptr;
  size_t path_length = 0;
  // For a shared directory that the run refused: what shares it, with the
  // directory's group and the other account concerned, where there is one.
  SharedBy shared_by = SharedBy::kUnsaid;
  uint32_t group = 0;
  uint32_t account = kNoAccount;

  bool ok() const { return code == Code::kOk; }
};

// The program's own words for the failures the system has none for.
inline constexpr char kBusyReason[] = "locked by another process for longer than a run waits";
inline constexpr char kNotRegularReason[] = "not a regular file";
inline constexpr char kUntrustedReason[] =
    "another account may change this, and the run does not go by it";
inline constexpr char kTooBigReason[] = "larger than the program takes";
inline constexpr char kNotPictureReason[] = "not a GIF picture";
// What follows the system's reason for kNeedsLockFile.
inline constexpr char kNeedsLockFileReason[] =
    "; the file system is not known to be local, so runs on other machines may share the "
    "counter file, and only a lock file that this account may write keeps them out";

// The status of the system's error `os_error` (errno, GetLastError()) about
// the first `length` characters of `path`.
Status Failure(uint32_t os_error, const PathChar* path, size_t length);

// The last part of `path`: its name in the directory that holds it.
const PathChar* NameIn(const PathChar* path);

// The length of the directory part of `path`, which a failure that concerns
// the directory itself names: up to its last separator (a lone first one
// kept), or 0 for a name in the working directory.
size_t DirectoryLength(const PathChar* path);

// Writes "FILE: REASON" for a failed status into `out` (no line end, cut
// short to fit, no ending zero) and returns its length; what shares a
// refused directory is trust::DescribeFailure's to add. FILE is the path's
// bytes as they are (UTF-8 on Windows), which may be any bytes a link's
// maker chose: the caller makes the line safe for a log. REASON is the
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
    uint32_t links = 0;  // the number of names the file has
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

// The account a run acts as, on which the file calls of a run by root
// depend (the files it gives away, the access it checks): the one it
// started as, or the one that a run by root took on (BecomeAccount).
// Windows: user 0, never looked at.
struct Account {
  uint32_t user = kNoAccount;  // its effective user; kNoAccount: not decided
  bool taken_on = false;       // a run by root became `user`: its real user is still root's

  bool is_root() const { return user == 0; }
};

// The counter file's directory, decided once (trust.h says how) and held
// from then on: every later open, create, rename, unlink and flush of a run
// is made relative to it, so that no rename of a step on its path, and no
// link put in after the decision, can take the run anywhere else. POSIX: a
// descriptor of the directory, which also carries the lock on this machine.
// Windows: nothing is held; the fixed root of drive C is the directory, and
// the calls below go by the whole path.
class Directory {
 public:
  // What the decision found out about the directory.
  struct Facts {
    uint32_t owner = 0;
    uint32_t group = 0;
    // Accounts other than root and the directory's owner may add, remove or
    // rename names in it (its mode, its ACL or its group's members say so).
    bool shared = false;
    // The account the run acts as in it: a run by root may have taken on
    // another on the way (trust.h). The calls below that depend on the
    // account read it here.
    Account account;
  };

  Directory() = default;
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  bool is_open() const { return open_; }
  NativeHandle handle() const { return handle_; }
  const Facts& facts() const { return facts_; }
  // Takes charge of a handle open on the directory; one held before is closed.
  void Adopt(NativeHandle handle, const Facts& facts);
  // Whether a file of `links` names in it is refused: one with a second name
  // in a shared directory, where the other may be another account's hard
  // link to a file it may not read (trust.h). The calls below ask it of the
  // lock file and of a file whose owner they would copy; the trust rules, of
  // the counter file.
  bool RefusesSecondName(uint32_t links) const { return facts_.shared && links > 1; }
  // Records the account that the run ended up acting as, once the decision is made.
  void set_account(const Account& account) { facts_.account = account; }

 private:
  NativeHandle handle_{};
  bool open_ = false;
  Facts facts_;
};

// The calls below that take a Directory and a path act on the path's last
// part, a name in that directory; the whole path is what a failure names.

// Opens an existing regular file for reading, and for writing too where this
// account may; where it may not, `*write_refused` is the system's reason
// (otherwise it is left ok). One open serves the read and a rewrite in place.
// kNotFound when there is none, kNotRegular (at once, never waiting) when the
// name is a FIFO, a device, a socket or a directory.
Status OpenForUpdate(const Directory& in, const PathChar* path, File* file, Status* write_refused);

// Creates a new file for writing; fails if anything already has that name
// (a link included, which is never followed).
Status CreateExclusive(const Directory& in, const PathChar* path, File* file);

// Opens an existing regular file for writing at its start, without emptying
// it; kNotRegular as OpenForUpdate.
Status OpenForWrite(const Directory& in, const PathChar* path, File* file);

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

// Whether a new file that this process makes in `in` could be given all of the
// access of `file`: kAccessDenied when it could not (a file of another
// account, which only root may give a file to; access kept in extended
// attributes such as an ACL, which a new file does not carry). Then only a
// rewrite in place keeps the file's access.
Status ReplacementCanKeepAccess(const Directory& in, File& file);

// Gives `to` the access of `from`: its permission bits and, where this
// process may set them, its owner and group. kAccessDenied when `to` could
// not be given all of it (a group this account may not hand out).
Status CopyAccess(File& from, File& to);

// Atomically puts the file at `from` in place of the one at `to`, both in
// the directory `in`.
Status Replace(const Directory& in, const PathChar* from, const PathChar* to);

// Deletes the file at `path`. Success when there was none.
Status Remove(const Directory& in, const PathChar* path);

// What tells one file from another, and a file from itself once changed:
// POSIX, its device and inode; Windows, its volume's serial number and its
// file index; and on both its size and the time of its last write. Filled
// in by the calls below (a plain aggregate, so that tables of them in static
// storage cost nothing at a run's start).
struct FileIdentity {
  uint64_t device;
  uint64_t inode;
  uint64_t size;
  int64_t modified;  // POSIX: nanoseconds since 1970; Windows: FILETIME ticks

  bool operator==(const FileIdentity&) const = default;
};

// Reads the whole regular file that `path` names, links followed, into
// `buf`, which takes `capacity` bytes: `*got` is its size, and `*identity`
// that of the file read (its facts from the open file, so that they go with
// the bytes). kNotFound where no file has that name (a link that leads
// nowhere, or a step of the path that is missing or no directory);
// kNotRegular (at once, never waiting) for a FIFO, a device, a socket or
// a directory; kTooBig for a file of more than `capacity` bytes.
Status ReadWholeFile(const PathChar* path, unsigned char* buf, size_t capacity, size_t* got,
                     FileIdentity* identity);

// The identity of the file that `path` names, links followed, as
// ReadWholeFile gives it, without opening it where the system allows
// (POSIX: one stat); kNotFound as ReadWholeFile.
Status IdentifyFile(const PathChar* path, FileIdentity* identity);

// Whether `path` names a folder (links followed): ok, or the failure (the
// system's words: kNotFound where nothing is there, or a file is).
Status CheckFolder(const PathChar* path);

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
  // this machine (POSIX: the held directory's, which the Directory keeps
  // open), and (POSIX) the lock file's, or an invalid handle for none.
  void Adopt(NativeHandle handle, NativeHandle lock_file) {
    handle_ = handle;
    lock_file_ = lock_file;
    held_ = true;
  }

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
// `wait_ms` milliseconds from the first try to the last, whatever parts the
// lock has; kBusy when another process kept it that long. A run waits the
// whole bound; a caller that has already kept its hits waiting passes what
// is left of it (0: one try of each part, no waiting). The wait uses no signal
// and no timer, so nothing that the run inherits (a blocked or ignored
// SIGALRM, a parent's timer) can stretch or cut it. It is held until Unlock
// or until `lock` goes out of scope, which must come before `in` does.
// `lock_name` comes from LockName.
//
// POSIX: the lock is a flock on the held directory `in`, which every run can
// take, and a write lock (fcntl) on the lock file in it, both tried without
// blocking and tried again after short pauses. Only the second holds across
// NFS clients, where flock stays on one machine; where the lock file cannot
// be opened for writing (a directory this account may not write, with no
// lock file made in advance), the run goes on with the first on a local file
// system, where that keeps out every run, and fails (kNeedsLockFile) on any
// other, where runs on other machines would no longer be kept out. A lock
// file that the run makes has no access for other accounts, which could
// otherwise hold a read lock on it.
// Windows: a named mutex.
Status LockCounter(const Directory& in, const PathChar* counter_path, const PathChar* lock_name,
                   Lock* lock, uint32_t wait_ms = kLockWaitSeconds * 1000);

// Lets other runs in at once, while this one finishes what no longer needs
// them kept out (Sync, SyncDirectory). Safe to call on a lock not held.
void Unlock(Lock& lock);

// The account the run acts as now (POSIX: its effective user). The kernel
// hands it over at exec, so asking costs no system call, but for a run that
// started as root, which may have taken on another account since: its
// account is asked of the kernel (one system call). Windows: user 0, unused.
Account CurrentAccount();

// Whether the run was started by the system's administrator, the one
// account that may set the count by hand: POSIX, a real user of root (a
// copy of the program made set-user-ID root and started by another account
// is not); Windows, a token in which the Administrators group is in force
// (an elevated one: an administrator's unelevated token holds it for denying
// access alone).
bool StartedByAdministrator();

// Makes the run the account `user`, with the one group `group` and no
// supplementary groups (POSIX; a run by root only): from then on the system
// checks every access as it would for that account, and the run holds no
// privilege (it never takes root back). Only its effective user changes:
// with its real and saved user left root's, that account cannot stop,
// signal or trace the run, which would hold the page it serves. On success
// `*account` is the account taken on. Windows: does nothing.
Status BecomeAccount(uint32_t user, uint32_t group, Account* account);

// CreateExclusive for a file that a run by root gives to the accounts counting in `in` (the
// owner, group and access of `sibling` where it is there, else the directory's group, to read and
// write): it has its name only once given away and holding `data` (POSIX, where the file system
// makes unnamed files), so that no killed run leaves a file of root's there; neither is looked at.
Status CreateGivenAway(const Directory& in, const PathChar* path, const PathChar* sibling,
                       const char* data, size_t size, File* file);

// Makes a rename in the counter file's directory `in` durable: after this
// returns success, a power cut brings back the renamed file, not the name's
// old one. On Windows the rename was already written through, and this does
// nothing.
Status SyncDirectory(const Directory& in, const PathChar* counter_path);

// Whether the counter file may be replaced by a new file in its directory:
// false for a directory that this account may not write (the set-up that
// keeps the web server's account from making files there), and for an
// append-only one, where a temporary file could be made but never renamed or
// removed again. The counter file is then rewritten in place.
bool DirectoryAllowsReplacement(const Directory& in);

// Sets up the process before any output: a closed standard output must not end
// the run, a file size limit must be a write error rather than the end of the
// run, and output bytes must pass untranslated.
void PrepareProcess();

// Whether the CGI request that started the process is a HEAD request
// (REQUEST_METHOD), which is answered with headers alone. Only the CGI
// program asks.
bool IsHeadRequest();

// Reads and drops the CGI request's body from standard input: as many bytes
// as CONTENT_LENGTH gives, at most `most`, for at most `ms` milliseconds in
// all. A server that writes a body to its program (Apache's CGI modules)
// fails the whole answer where the program ends before it has read the
// body; a hit needs none. POSIX only: on Windows it does nothing (IIS
// gathers the body before it starts the program).
void DrainRequestBody(size_t most, int ms);

// Whether the CGI request's variable `name` (SCRIPT_NAME, for one) is set
// and ends with `suffix` (ASCII). Windows compares the variable's own
// UTF-16 text, converted to no code page.
bool RequestVariableEndsWith(const char* name, const char* suffix);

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

#if !defined(_WIN32)
// The name by which /proc reaches this process's open descriptor `fd`
// ("/proc/self/fd/N"), for the calls that take only a name. POSIX (Linux).
void DescriptorPath(int fd, char (&out)[32]);
#endif

}  // namespace platform

#endif  // HIT_COUNTER_PLATFORM_H_
