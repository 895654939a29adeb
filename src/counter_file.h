// The counter file: where the count lives between runs, and the operations a
// hit run performs on it.
//
// The file holds the number that the next run shows, as signed decimal text
// with no line end. A run reads at most the first 11 bytes of it (the longest
// text it ever writes is "-2147483648"), shows those bytes as they are, and
// stores the parsed value plus one.
#ifndef HIT_COUNTER_COUNTER_FILE_H_
#define HIT_COUNTER_COUNTER_FILE_H_

#include <stddef.h>
#include <stdint.h>

#include "count_text.h"
#include "platform.h"

namespace counter {

// Bytes read from the start of the file, ended by a zero byte. A zero byte
// inside the file ends the text early. Nothing checks that they are digits.
struct CounterText {
  static constexpr size_t kWindow = kLongestCountText;
  char bytes[kWindow + 1];
  // How many bytes were read (0 for an empty file, whose text is "1"); with
  // `bytes`, the file's first bytes exactly as they were, zero bytes included.
  size_t read;
};

// The files a run works on, found at its start from the counter file's fixed
// path. Failures point into these buffers, so they live as long as the run.
struct CounterPaths {
  // The directory that holds them all, decided once and held (trust.h):
  // every file below is opened, made, renamed and removed in it by name.
  platform::Directory directory;
  // The counter file: the fixed path, or the file that links there lead to.
  const platform::PathChar* file = nullptr;
  // Beside it, the temporary file in which a rewrite prepares the new content,
  platform::PathChar temp[platform::kMaxPath];
  // and the name of the lock that keeps other runs out (POSIX: the lock file
  // beside it, which is never renamed or removed; Windows: a named mutex).
  platform::PathChar lock[platform::kMaxPath];
  // Room for `file` when it is not the fixed path itself.
  platform::PathChar followed[platform::kMaxPath];
};

enum class CounterError {
  kNone,
  kCreate,       // no file, and it could not be created
  kOpen,         // the file could not be opened for reading, or the lock was not had
  kRead,         // reading the file failed
  kRewriteOpen,  // the file cannot be written by this account
  kWrite,        // writing, flushing or putting the new count in place failed
};

// What an operation came to: the failure, if any, and the system's reason
// for it, which names the file concerned.
struct CounterResult {
  CounterError error = CounterError::kNone;
  platform::Status cause;

  bool ok() const { return error == CounterError::kNone; }
};

// The counter file as a run holds it open: for reading, and for writing where
// this account may (`write_refused` keeps the system's reason where not).
struct OpenCounter {
  platform::File file;
  platform::Status write_refused;
};

// What is left to do, once the lock is let go, before the new count is on
// the disk. Flushing outside the lock lets runs that come together share one
// flush of the disk.
enum class Pending {
  kNothing,    // it is there already
  kFile,       // the counter file, rewritten in place, is to be flushed
  kDirectory,  // the directory, in which the file was replaced, is to be flushed
};

// Finds the files of a run from the counter file's fixed path, and holds
// their directory: links there are followed, so that the file they lead to
// is the one counted, and a run by root takes on the account that controls
// the way there (trust.h). A step that is not there is kCreate: nothing
// can be made past it.
CounterResult FindCounterPaths(const platform::PathChar* fixed_path, CounterPaths* paths);

// Opens the counter file, under the lock, creating it holding "1" when there
// is no file at all (root's run gives it to the accounts that count there,
// before it has its name).
// An existing file that cannot be read, or anything at its name that is not
// a regular file or not one to trust, is left untouched (kOpen).
CounterResult OpenCounterFile(const CounterPaths& paths, OpenCounter* counter);

// Reads the counter text from the open counter file. An empty file reads as
// "1", the same as a new one. A read error is kRead: taking the bytes before
// it (or none) for the count would cut it short or start it again.
CounterResult ReadCounterText(platform::File& file, CounterText* text);

// Stores the value `hits` after `text` in the counter file (the value after
// the last of `hits` consecutive hits, the first of which showed `text`),
// under the lock: in place
// where the directory allows no replacement or a replacement could not keep
// the file's access, otherwise by a new file renamed over it. The file holds
// either its old content or the whole new text at every moment, and keeps
// its old content whenever this returns an error. `*pending` says what the
// caller must flush once the lock is let go before the count is stored.
CounterResult Rewrite(const CounterPaths& paths, const CounterText& text, uint32_t hits,
                      OpenCounter* counter, Pending* pending);

// One hit from start to finish, under the lock that keeps other runs out from
// the first open to the end of the rewrite, and the flush after it. A run by
// root in another account's directory acts as that account throughout.
// `*shown` receives the counter text whenever it was read, which is every
// result but kCreate, kOpen and kRead. Success means that the new count is
// on the disk; a flush after the lock that fails is kWrite though the file
// may already hold the new count: it may not survive a power cut, so the run
// may not say stored.
CounterResult CountHit(const platform::PathChar* fixed_path, CounterPaths* paths,
                       CounterText* shown);

// `hits` hits (at least one) in one locked section, as that many runs one
// after another would count them, with one write and one flush: the first
// shows `*shown`, the file's text, the k-th after it shows
// AdvanceCounterValue(ParseCounterValue(shown->bytes), k), and the file
// stores the value after the last. A failure is the one a single run would
// have had, and stores none of them. The wait for the lock lasts at most
// `lock_wait_ms` (platform::LockCounter): a per-hit run's whole bound unless
// the hits have waited already.
// `unlocked`, where given, is called as soon as the lock is let go after the
// rewrite, before the flush: a caller that keeps turns of its own around
// the locked section ends its turn there, and the flushes still overlap. A
// count that ends before the rewrite does not call it.
struct Unlocked {
  void (*call)(void* context) = nullptr;
  void* context = nullptr;
};
CounterResult CountHits(const platform::PathChar* fixed_path, CounterPaths* paths, uint32_t hits,
                        CounterText* shown,
                        uint32_t lock_wait_ms = platform::kLockWaitSeconds * 1000,
                        Unlocked unlocked = {});

// Stores `value` as the count, rewritten in place under the same lock, the
// same wait and the same rules of trust as a hit, and the same flush before
// it returns success (a missing file is first made as a hit's first run
// makes it). In place whether or not the directory allows a replacement:
// the file keeps its inode, owner, group and ACL, and holds the old count or
// the new one at every moment. A file this account may only read is
// kRewriteOpen; any other failure is the one a hit would have had.
CounterResult SetCount(const platform::PathChar* fixed_path, CounterPaths* paths, int32_t value,
                       uint32_t lock_wait_ms = platform::kLockWaitSeconds * 1000);

}  // namespace counter

#endif  // HIT_COUNTER_COUNTER_FILE_H_
