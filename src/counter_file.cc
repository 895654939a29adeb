#include "counter_file.h"

#include <string.h>

#include "trust.h"

namespace counter {
namespace {

using platform::Code;
using platform::File;
using platform::Status;

CounterResult Failed(CounterError error, const Status& cause) { return {error, cause}; }

// Opens the counter file for reading and writing, as OpenForUpdate does,
// and makes sure it is one to count in.
Status OpenTrusted(const CounterPaths& paths, OpenCounter* counter) {
  Status status =
      platform::OpenForUpdate(paths.directory, paths.file, &counter->file, &counter->write_refused);
  if (status.ok()) status = trust::AcceptCounterFile(paths.directory, counter->file);
  return status;
}

// Rewrites the file through a handle open on it for writing: for a directory
// in which no replacement may be made, or none that would keep the file's
// access. The file keeps its inode, and so its owner, group, ACL and links.
//
// Every step leaves a file that reads as the old count or the new one,
// because a zero byte ends the counter text and the text is never longer
// than the 11 bytes of the read window, which lie in one disk sector:
// - a longer text: the file is first extended with zero bytes and that is
//   flushed (the old count followed by zeros), and only then is the new text
//   written, so that a power cut that keeps the bytes but not the length
//   cannot leave the new text cut short;
// - a text as long as the old: it goes over the old one;
// - a shorter text: the new text goes over the old from the start, padded
//   with zero bytes to the old length within the window, is flushed, and
//   only then is the file cut to length (left uncut, the zeros still end the
//   text).
// The last flush of the first two is left to the caller (kFile), for after
// the lock: the new text is in the file, where the next run reads it, and
// that run's own flush makes it durable along with its own count. That holds
// only where every run reads through the same cache: on a network file
// system the next run may be on another machine, which sees the new text
// only once it is flushed, so there the flush comes before the lock goes.
// If any step fails, the old bytes are put back, so that a failed run leaves
// the old count, as a failed replacement does.
CounterResult RewriteInPlace(File& file, const CounterText& old, const char* text, size_t length,
                             Pending* pending) {
  uint64_t old_size = 0;
  Status status = platform::Size(file, &old_size);
  if (!status.ok()) return Failed(CounterError::kWrite, status);
  if (length > old_size) {
    status = platform::Truncate(file, length);
    if (status.ok()) status = platform::Sync(file);
    if (status.ok()) status = platform::WriteAt(file, 0, text, length);
  } else {
    char window[CounterText::kWindow] = {};
    memcpy(window, text, length);
    size_t padded = old_size < sizeof window ? static_cast<size_t>(old_size) : sizeof window;
    status = platform::WriteAt(file, 0, window, padded);
    if (status.ok() && old_size > length) {
      status = platform::Sync(file);
      if (status.ok()) status = platform::Truncate(file, length);
    }
  }
  const bool flush_now = status.ok() && old_size <= length && !platform::SharesOneCache(file);
  if (flush_now) status = platform::Sync(file);
  if (!status.ok()) {
    // The file has not changed since it was read (the lock saw to that), so
    // its first bytes are the ones read; then back to its old length, which
    // undoes a growing count as well as a cut. Bytes past the read window,
    // lost to a cut, come back as zero bytes, which no run ever reads.
    platform::WriteAt(file, 0, old.bytes, old.read);
    platform::Truncate(file, old_size);
    platform::Sync(file);
    return Failed(CounterError::kWrite, status);
  }
  // A cut comes after the flush of the new text, which then needs no other.
  *pending = old_size > length || flush_now ? Pending::kNothing : Pending::kFile;
  return {};
}

// Stores `value` in the open counter file, whose text was `old`, in place
// whatever the directory allows: a count set by hand keeps the file's inode
// and everything it carries. The file's own rights come first, as for a
// hit: a file that its owner made read-only keeps its count.
CounterResult StoreInPlace(int32_t value, const CounterText& old, OpenCounter* counter,
                           Pending* pending) {
  if (!counter->write_refused.ok()) {
    return Failed(CounterError::kRewriteOpen, counter->write_refused);
  }
  char text[CounterText::kWindow];
  const size_t length = FormatCounterValue(value, text);
  return RewriteInPlace(counter->file, old, text, length, pending);
}

// Opens the counter file for writing again, and makes sure it is still one
// to count in: for a replacement that the directory refused only once the
// file had been closed for it.
Status ReopenTrusted(const CounterPaths& paths, File* file) {
  Status status = platform::OpenForWrite(paths.directory, paths.file, file);
  if (status.ok()) status = trust::AcceptCounterFile(paths.directory, *file);
  return status;
}

// Gives the temporary file the counter file's access, writes the new text to
// it and makes sure it is on the disk. Any failure leaves the temporary file
// for the caller to remove; kAccessDenied means that the replacement would
// not carry the counter file's whole access, found before anything is written.
Status PrepareReplacement(File& counter_file, File& temp, const char* text, size_t length) {
  Status status = platform::CopyAccess(counter_file, temp);
  if (status.ok()) status = platform::WriteAt(temp, 0, text, length);
  if (status.ok()) status = platform::Sync(temp);
  if (status.ok()) status = platform::Close(temp);
  return status;
}

// What an attempt to replace the counter file by a new one came to.
enum class Replacement {
  kReplaced,             // the new file has the counter file's name; its directory is to be flushed
  kInPlace,              // none may be made: the open counter file is rewritten in place
  kInPlaceOnceReopened,  // the rename was refused once the counter file was closed for it:
                         // it is opened again and rewritten in place
  kFailed,               // `*status` says why; the counter file holds its old count
};

// The outcome of a stage that failed with `status`: a refusal of access
// leaves the rewrite in place, anything else fails it.
Replacement AfterRefusal(const Status& status) {
  return status.code == Code::kAccessDenied ? Replacement::kInPlace : Replacement::kFailed;
}

// Makes the temporary file in `*temp`. One left by a run that was killed is
// simply replaced; one that this account may not remove (another account's,
// in a sticky directory) is kAccessDenied, and a directory by that name
// kNotRegular.
Status MakeTemporary(const CounterPaths& paths, File* temp) {
  Status status = platform::CreateExclusive(paths.directory, paths.temp, temp);
  if (status.code != Code::kExists) return status;
  status = platform::Remove(paths.directory, paths.temp);
  if (status.ok()) status = platform::CreateExclusive(paths.directory, paths.temp, temp);
  return status;
}

// Closes the temporary file where it is open and removes it: a replacement
// given up leaves nothing behind. The removal's status.
Status ThrowAway(const CounterPaths& paths, File* temp) {
  if (temp->is_open()) platform::Close(*temp);
  return platform::Remove(paths.directory, paths.temp);
}

// Puts the temporary file, as PrepareReplacement left it (`prepared`), in
// place of the counter file. The counter file is closed first (Windows
// refuses to replace an open file); its handle has served its purpose. A
// directory that lets this account make files but not rename over one it
// does not own (a sticky directory) leaves the rewrite in place, once the
// temporary file is gone.
Replacement PutInPlace(const CounterPaths& paths, File& counter_file, File* temp, Status prepared,
                       Status* status) {
  platform::Close(counter_file);
  *status = prepared;
  if (status->ok()) *status = platform::Replace(paths.directory, paths.temp, paths.file);
  if (status->ok()) return Replacement::kReplaced;
  const Status removed = ThrowAway(paths, temp);
  return status->code == Code::kAccessDenied && removed.ok() ? Replacement::kInPlaceOnceReopened
                                                             : Replacement::kFailed;
}

// Tries to put a new file holding `length` bytes of `text` in place of the
// counter file (open in `counter_file`), stage by stage: none is made where
// the directory allows no replacement (no new file may be made in it, or
// none could ever be renamed or removed again: an append-only directory),
// nor where a replacement could not keep the file's access, found before or
// as the new file is given it. The replacement's data is flushed before its
// rename (a rename may reach the disk before data that was not), so that
// only the directory is left to flush.
Replacement TryReplacement(const CounterPaths& paths, const char* text, size_t length,
                           File& counter_file, Status* status) {
  if (!platform::DirectoryAllowsReplacement(paths.directory)) return Replacement::kInPlace;
  *status = platform::ReplacementCanKeepAccess(paths.directory, counter_file);
  if (!status->ok()) return AfterRefusal(*status);
  File temp;
  *status = MakeTemporary(paths, &temp);
  if (status->code == Code::kNotRegular) return Replacement::kInPlace;
  if (!status->ok()) return AfterRefusal(*status);
  const Status prepared = PrepareReplacement(counter_file, temp, text, length);
  if (prepared.code == Code::kAccessDenied) {
    // A temporary file that cannot be removed is reported, never left behind unsaid.
    *status = ThrowAway(paths, &temp);
    return status->ok() ? Replacement::kInPlace : Replacement::kFailed;
  }
  return PutInPlace(paths, counter_file, &temp, prepared, status);
}

}  // namespace

CounterResult FindCounterPaths(const platform::PathChar* fixed_path, CounterPaths* paths) {
  Status status =
      trust::OpenCounterDirectory(fixed_path, paths->followed, &paths->file, &paths->directory);
  if (!status.ok()) {
    return Failed(status.code == Code::kNotFound ? CounterError::kCreate : CounterError::kOpen,
                  status);
  }
  size_t length = 0;
  while (paths->file[length] != 0) ++length;
  static constexpr platform::PathChar kTemp[] = HC_PATH(".tmp");
  if (length + sizeof kTemp / sizeof kTemp[0] > platform::kMaxPath) {
    return Failed(CounterError::kOpen, {Code::kFailed, 0, paths->file, length});
  }
  memcpy(paths->temp, paths->file, length * sizeof(platform::PathChar));
  memcpy(paths->temp + length, kTemp, sizeof kTemp);
  status = platform::LockName(paths->file, paths->lock);
  if (!status.ok()) return Failed(CounterError::kOpen, status);
  return {};
}

CounterResult OpenCounterFile(const CounterPaths& paths, OpenCounter* counter) {
  Status status = OpenTrusted(paths, counter);
  if (status.ok()) return {};
  // Only a missing file is created. One that exists but cannot be read still
  // holds a count that must not be lost by emptying it.
  if (status.code != Code::kNotFound) return Failed(CounterError::kOpen, status);
  {
    // Given away (a run by root) before it has its name: a file of root's
    // left by a run killed part-way would lock the web server's account out.
    // Not looked at: a file left empty reads as "1" all the same, and a file
    // root could not give away still counts for root.
    File created;
    status = platform::CreateGivenAway(paths.directory, paths.file, paths.lock, "1", 1, &created);
    if (!status.ok()) return Failed(CounterError::kCreate, status);
    platform::Close(created);
  }
  // Opened again as any existing file is: the access that the new file ended
  // up with (the umask's, or what root gave it) is the one that counts.
  counter->write_refused = {};
  status = OpenTrusted(paths, counter);
  if (!status.ok()) return Failed(CounterError::kOpen, status);
  return {};
}

CounterResult ReadCounterText(File& file, CounterText* text) {
  size_t got = 0;
  Status status = platform::Read(file, text->bytes, CounterText::kWindow, &got);
  if (!status.ok()) return Failed(CounterError::kRead, status);
  text->read = got;
  if (got == 0) text->bytes[got++] = '1';
  text->bytes[got] = '\0';
  return {};
}

CounterResult Rewrite(const CounterPaths& paths, const CounterText& text, uint32_t hits,
                      OpenCounter* counter, Pending* pending) {
  *pending = Pending::kNothing;
  // The file's own rights come first: renaming over it would otherwise
  // replace a file that its owner made read-only, as long as the directory
  // is writable.
  if (!counter->write_refused.ok()) {
    return Failed(CounterError::kRewriteOpen, counter->write_refused);
  }
  char next[CounterText::kWindow];
  const size_t length =
      FormatCounterValue(AdvanceCounterValue(ParseCounterValue(text.bytes), hits), next);
  File& counter_file = counter->file;
  Status status;
  switch (TryReplacement(paths, next, length, counter_file, &status)) {
    case Replacement::kReplaced:
      *pending = Pending::kDirectory;
      return {};
    case Replacement::kFailed:
      return Failed(CounterError::kWrite, status);
    case Replacement::kInPlaceOnceReopened:
      status = ReopenTrusted(paths, &counter_file);
      if (!status.ok()) return Failed(CounterError::kWrite, status);
      break;
    case Replacement::kInPlace:
      break;
  }
  return RewriteInPlace(counter_file, text, next, length, pending);
}

namespace {

// One change of the count from start to finish: the directory decided, the
// lock taken within `lock_wait_ms`, the file opened (made where it is
// missing) and its text read into `*shown`, then `store(*paths, *shown,
// &counter, &pending)` puts the new count in the file, and the lock is let
// go (and `unlocked` told) before the flush that `pending` calls for. Every
// change of the count, a hit's or a count set by hand, goes through here.
template <typename Store>
CounterResult ChangeCount(const platform::PathChar* fixed_path, CounterPaths* paths,
                          uint32_t lock_wait_ms, CounterText* shown, const Store& store,
                          Unlocked unlocked = {}) {
  // The directory is decided, and root's account with it, before any file
  // there is looked at; from then on the run works from what it decided.
  CounterResult found = FindCounterPaths(fixed_path, paths);
  if (!found.ok()) return found;

  platform::Lock lock;
  Status locked =
      platform::LockCounter(paths->directory, paths->file, paths->lock, &lock, lock_wait_ms);
  if (!locked.ok()) return Failed(CounterError::kOpen, locked);

  OpenCounter counter;
  CounterResult opened = OpenCounterFile(*paths, &counter);
  if (!opened.ok()) return opened;
  CounterResult read = ReadCounterText(counter.file, shown);
  if (!read.ok()) return read;
  Pending pending = Pending::kNothing;
  CounterResult rewritten = store(*paths, *shown, &counter, &pending);
  // Other runs may go on now, while this one flushes: runs that come
  // together share the disk's flush instead of taking turns at it. The run
  // says stored only after a flush that it started after its own write.
  platform::Unlock(lock);
  if (unlocked.call != nullptr) unlocked.call(unlocked.context);
  if (!rewritten.ok()) return rewritten;
  Status synced;
  if (pending == Pending::kFile) synced = platform::SyncShared(counter.file);
  if (pending == Pending::kDirectory)
    synced = platform::SyncDirectory(paths->directory, paths->file);
  // The new count is in the file but may not survive a power cut: no run
  // may say it is stored.
  if (!synced.ok()) return Failed(CounterError::kWrite, synced);
  return {};
}

}  // namespace

CounterResult CountHit(const platform::PathChar* fixed_path, CounterPaths* paths,
                       CounterText* shown) {
  return CountHits(fixed_path, paths, 1, shown);
}

CounterResult CountHits(const platform::PathChar* fixed_path, CounterPaths* paths, uint32_t hits,
                        CounterText* shown, uint32_t lock_wait_ms, Unlocked unlocked) {
  return ChangeCount(
      fixed_path, paths, lock_wait_ms, shown,
      [hits](const CounterPaths& found, const CounterText& text, OpenCounter* counter,
             Pending* pending) { return Rewrite(found, text, hits, counter, pending); },
      unlocked);
}

CounterResult SetCount(const platform::PathChar* fixed_path, CounterPaths* paths, int32_t value,
                       uint32_t lock_wait_ms) {
  CounterText old;
  return ChangeCount(
      fixed_path, paths, lock_wait_ms, &old,
      [value](const CounterPaths&, const CounterText& text, OpenCounter* counter,
              Pending* pending) { return StoreInPlace(value, text, counter, pending); });
}

}  // namespace counter
