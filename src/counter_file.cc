#include "counter_file.h"

#include <cstring>

namespace counter {
namespace {

using platform::File;
using platform::Status;

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Rewrites the file through the handle already open on it, for a folder in
// which no temporary file may be made. The new text goes over the old from the
// start, padded with zero bytes to the old length within the read window, and
// only then is the file cut to length: a zero byte ends the counter text, so
// at every step the file reads as either the old value or the new one, and a
// growing count is never seen empty. If writing, cutting or syncing fails,
// the old bytes are put back, so that a failed run leaves the old count, as a
// failed replacement does.
CounterError RewriteInPlace(File& file, const CounterText& old, const char* text, size_t length) {
  uint64_t old_size = 0;
  if (platform::Size(file, &old_size) != Status::kOk) return CounterError::kWrite;
  char window[CounterText::kWindow] = {};
  memcpy(window, text, length);
  size_t padded = old_size > length ? static_cast<size_t>(old_size) : length;
  if (padded > sizeof window) padded = sizeof window;
  const bool cut = old_size > length;
  if (platform::WriteAt(file, 0, window, padded) != Status::kOk ||
      (cut && platform::Truncate(file, length) != Status::kOk) ||
      platform::Sync(file) != Status::kOk) {
    // The file has not changed since it was read (the lock saw to that), so
    // its first bytes are the ones read; then back to its old length, which
    // undoes a growing count as well as a cut. Bytes past the read window,
    // lost to a cut, come back as zero bytes, which no run ever reads.
    platform::WriteAt(file, 0, old.bytes, old.read);
    platform::Truncate(file, old_size);
    platform::Sync(file);
    return CounterError::kWrite;
  }
  // The new count is on the disk by now: a close that reports an error
  // cannot take it back, so it does not turn the run into a failure.
  platform::Close(file);
  return CounterError::kNone;
}

// Writes the new text to the temporary file, with the counter file's access,
// and makes sure it is on the disk. Any failure leaves the temporary file for
// the caller to remove.
CounterError PrepareReplacement(File& counter_file, File& temp, const char* text, size_t length) {
  if (platform::WriteAt(temp, 0, text, length) != Status::kOk ||
      platform::CopyAccess(counter_file, temp) != Status::kOk ||
      platform::Sync(temp) != Status::kOk) {
    return CounterError::kWrite;
  }
  return platform::Close(temp) == Status::kOk ? CounterError::kNone : CounterError::kWrite;
}

}  // namespace

CounterError OpenForReading(const CounterPaths& paths, File* read_stream) {
  Status status = platform::OpenForRead(paths.file, read_stream);
  if (status == Status::kOk) return CounterError::kNone;
  // Only a missing file is created. One that exists but cannot be read still
  // holds a count that must not be lost by emptying it.
  if (status != Status::kNotFound) return CounterError::kOpen;
  {
    File created;
    if (platform::CreateExclusive(paths.file, &created) != Status::kOk)
      return CounterError::kCreate;
    // Not looked at: a file left empty reads as "1" all the same.
    platform::WriteAt(created, 0, "1", 1);
    platform::Close(created);
  }
  if (platform::OpenForRead(paths.file, read_stream) != Status::kOk) return CounterError::kOpen;
  return CounterError::kNone;
}

CounterError ReadCounterText(File& read_stream, CounterText* text) {
  size_t got = 0;
  if (platform::Read(read_stream, text->bytes, CounterText::kWindow, &got) != Status::kOk) {
    return CounterError::kRead;
  }
  text->read = got;
  if (got == 0) text->bytes[got++] = '1';
  text->bytes[got] = '\0';
  return CounterError::kNone;
}

CounterError Rewrite(const CounterPaths& paths, const CounterText& text) {
  char next[CounterText::kWindow];
  size_t length = FormatCounterValue(NextCounterValue(ParseCounterValue(text.bytes)), next);

  // Open the file itself for writing first. Besides the handle this is the
  // check of the file's own rights: renaming over it would otherwise replace
  // a file that its owner made read-only, as long as the folder is writable.
  File counter_file;
  if (platform::OpenForWrite(paths.file, &counter_file) != Status::kOk) {
    return CounterError::kRewriteOpen;
  }

  // A temporary file left by a run that was killed is simply replaced.
  platform::Remove(paths.temp);
  File temp;
  Status created = platform::CreateExclusive(paths.temp, &temp);
  // A folder that this account may not write, holding a file that it may (as
  // at the root of drive C): no replacement can be made, so write in place.
  if (created == Status::kAccessDenied) return RewriteInPlace(counter_file, text, next, length);
  if (created != Status::kOk) return CounterError::kWrite;

  CounterError result = PrepareReplacement(counter_file, temp, next, length);
  // The counter file must be closed before it is replaced (Windows refuses to
  // replace an open file); its handle has served its purpose by now.
  platform::Close(counter_file);
  if (result == CounterError::kNone && platform::Replace(paths.temp, paths.file) != Status::kOk) {
    result = CounterError::kWrite;
  }
  if (result != CounterError::kNone) {
    if (temp.is_open()) platform::Close(temp);
    platform::Remove(paths.temp);
  }
  return result;
}

CounterError CountHit(const CounterPaths& paths, CounterText* shown) {
  platform::Lock lock;
  Status locked = platform::LockCounter(paths.file, &lock);
  // No folder means no file can be made there: the same failure as a create
  // in a missing folder would have been.
  if (locked == Status::kNotFound) return CounterError::kCreate;
  if (locked != Status::kOk) return CounterError::kOpen;

  {
    File read_stream;
    CounterError opened = OpenForReading(paths, &read_stream);
    if (opened != CounterError::kNone) return opened;
    CounterError read = ReadCounterText(read_stream, shown);
    if (read != CounterError::kNone) return read;
  }
  return Rewrite(paths, *shown);
}

int32_t ParseCounterValue(const char* text) {
  const char* p = text;
  while (IsSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Magnitude, held in 64 bits and capped just past the 32-bit range, so any
  // number of digits saturates instead of overflowing.
  constexpr int64_t kCap = int64_t{1} << 31;
  int64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > kCap) magnitude = kCap + 1;
  }
  if (negative) return magnitude >= kCap ? INT32_MIN : static_cast<int32_t>(-magnitude);
  return magnitude >= kCap ? INT32_MAX : static_cast<int32_t>(magnitude);
}

int32_t NextCounterValue(int32_t value) {
  // Unsigned arithmetic wraps without undefined behaviour; the conversion back
  // is modular in C++20.
  return static_cast<int32_t>(static_cast<uint32_t>(value) + 1u);
}

size_t FormatCounterValue(int32_t value, char* out) {
  // The magnitude as unsigned, so that -2147483648 needs no special case.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  char digits[10];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  size_t length = 0;
  if (value < 0) out[length++] = '-';
  while (count > 0) out[length++] = digits[--count];
  return length;
}

}  // namespace counter
