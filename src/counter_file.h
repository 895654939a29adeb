// The counter file: where the count lives between runs, and the operations a
// hit run performs on it.
//
// The file holds the number that the next run shows, as signed decimal text
// with no line end. A run reads at most the first 11 bytes of it (the longest
// text it ever writes is "-2147483648"), shows those bytes as they are, and
// stores the parsed value plus one.
#ifndef HIT_COUNTER_COUNTER_FILE_H_
#define HIT_COUNTER_COUNTER_FILE_H_

#include <cstddef>
#include <cstdint>

#include "platform.h"

namespace counter {

// Bytes read from the start of the file, ended by a zero byte. A zero byte
// inside the file ends the text early. Nothing checks that they are digits.
struct CounterText {
  static constexpr size_t kWindow = 11;
  char bytes[kWindow + 1];
  // How many bytes were read (0 for an empty file, whose text is "1"); with
  // `bytes`, the file's first bytes exactly as they were, zero bytes included.
  size_t read;
};

// The counter file, and the temporary file beside it in which a rewrite
// prepares the new content.
struct CounterPaths {
  const platform::PathChar* file;
  const platform::PathChar* temp;
};

enum class CounterError {
  kNone,
  kCreate,       // no file, and it could not be created
  kOpen,         // the file (or its lock) could not be opened for reading
  kRead,         // reading the file failed
  kRewriteOpen,  // the file cannot be written by this account
  kWrite,        // writing, flushing or putting the new count in place failed
};

// Opens the counter file for reading, creating it holding "1" when there is no
// file at all. An existing file that cannot be read is left untouched (kOpen).
CounterError OpenForReading(const CounterPaths& paths, platform::File* read_stream);

// Reads the counter text from an open read stream. An empty file reads as "1",
// the same as a new one. A read error is kRead: taking the bytes before it
// (or none) for the count would cut it short or start it again.
CounterError ReadCounterText(platform::File& read_stream, CounterText* text);

// Stores the value after `text` in the counter file. The file holds either its
// old content or the whole new text at every moment, and keeps its old content
// whenever this returns an error.
CounterError Rewrite(const CounterPaths& paths, const CounterText& text);

// One hit from start to finish, under the lock that keeps other runs out from
// the first open to the end of the rewrite. `*shown` receives the counter text
// whenever it was read, which is every result but kCreate, kOpen and kRead.
CounterError CountHit(const CounterPaths& paths, CounterText* shown);

// The counter value of a text: optional leading white space, one optional
// sign, then decimal digits; 0 when there are none. Values beyond the 32-bit
// range saturate at its ends.
int32_t ParseCounterValue(const char* text);

// The value stored after `value`: one more, in 32-bit two's complement, so
// 2147483647 is followed by -2147483648.
int32_t NextCounterValue(int32_t value);

// Writes `value` in signed decimal (no plus sign, no leading zeros, no end
// byte) to `out`, which holds at least kWindow bytes; returns the length.
size_t FormatCounterValue(int32_t value, char* out);

}  // namespace counter

#endif  // HIT_COUNTER_COUNTER_FILE_H_
