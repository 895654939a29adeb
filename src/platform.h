// The few operating-system services a hit run needs, one implementation per OS
// (platform_posix.cc, platform_win32.cc); the build picks one. Every call
// reports failure as a Status value and never throws.
#ifndef HIT_COUNTER_PLATFORM_H_
#define HIT_COUNTER_PLATFORM_H_

#include <cstddef>
#include <cstdint>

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

// Only the distinctions that the counter logic acts on are kept.
enum class Status {
  kOk,
  kNotFound,      // no file (or no folder) by that name
  kAccessDenied,  // it exists, but this account may not do that to it
  kFailed,        // anything else: full disk, I/O error, size limit, ...
};

// An open file. Closing is explicit where its result matters (Close below);
// one still open when it goes out of scope is closed with the error ignored,
// so that no path through a run leaves a file open.
class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return open_; }
  NativeHandle handle() const { return handle_; }
  // Used by the platform layer alone: take charge of a newly opened handle,
  // or forget one that has been closed.
  void Adopt(NativeHandle handle) {
    handle_ = handle;
    open_ = true;
  }
  void Forget() { open_ = false; }

 private:
  NativeHandle handle_{};
  bool open_ = false;
};

// Opens an existing file for reading; kNotFound when there is none.
Status OpenForRead(const PathChar* path, File* file);

// Creates a new file for writing; fails if anything already has that name.
Status CreateExclusive(const PathChar* path, File* file);

// Opens an existing file for writing at its start, without emptying it.
// This is also the honest test of whether this account may write it.
Status OpenForWrite(const PathChar* path, File* file);

// Reads until `size` bytes are in `buf` or the file ends; `*got` is the count.
// A read error is a failure, never a short read: an error must not pass for
// the end of a file, or the text it cut short would be taken for its content.
Status Read(File& file, char* buf, size_t size, size_t* got);

// Writes all of `data` at byte `offset` of the file, or fails.
Status WriteAt(File& file, uint64_t offset, const char* data, size_t size);

// The file's current length in bytes.
Status Size(File& file, uint64_t* size);

// Cuts (or extends) the file to `size` bytes.
Status Truncate(File& file, uint64_t size);

// Returns once the file's data is on the disk (fsync / FlushFileBuffers).
Status Sync(File& file);

// Closes the file and reports whether the close itself succeeded. The file
// counts as closed afterwards either way.
Status Close(File& file);

// Gives `to` the permission bits of `from` and, where this process may set
// them, its owner and group, so a replacement keeps the original's access.
Status CopyAccess(File& from, File& to);

// Atomically puts the file at `from` in place of the one at `to`.
Status Replace(const PathChar* from, const PathChar* to);

// Deletes the file at `path` if there is one; failures are not reported.
void Remove(const PathChar* path);

// An exclusive lock on the counter file's name, shared by every process that
// uses the same counter file. The operating system drops it when its holder
// dies, so a killed run never leaves the others waiting.
class Lock {
 public:
  Lock() = default;
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Used by the platform layer alone: take charge of the lock's handle.
  void Adopt(NativeHandle handle) {
    handle_ = handle;
    held_ = true;
  }

 private:
  NativeHandle handle_{};
  bool held_ = false;
};

// Waits until this process holds the lock for `counter_path`. It is held until
// `lock` goes out of scope. kNotFound when the file's folder does not exist.
Status LockCounter(const PathChar* counter_path, Lock* lock);

// Sets up the process before any output: a closed standard output must not end
// the run, and output bytes must pass untranslated.
void PrepareProcess();

// Writes `data` to standard output. Errors are not reported: the count is
// already stored, and nobody is listening to hear about it.
void WriteStdout(const char* data, size_t size);

}  // namespace platform

#endif  // HIT_COUNTER_PLATFORM_H_
