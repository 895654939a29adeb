// The count's text rules: how the counter file's bytes read as a count, the
// count that follows, and the text a count is written as. Pure functions of
// their arguments: no file, no platform, nothing allocated.
#ifndef HIT_COUNTER_COUNT_TEXT_H_
#define HIT_COUNTER_COUNT_TEXT_H_

#include <stddef.h>
#include <stdint.h>

namespace counter {

// The longest text a count is ever written as: "-2147483648".
inline constexpr size_t kLongestCountText = 11;

// The counter value of a text: optional leading white space, one optional
// sign, then decimal digits; 0 when there are none. Values beyond the 32-bit
// range saturate at its ends.
int32_t ParseCounterValue(const char* text);

// The value stored after `value`: one more, in 32-bit two's complement, so
// 2147483647 is followed by -2147483648.
int32_t NextCounterValue(int32_t value);

// The value `hits` hits after `value`: NextCounterValue applied `hits` times.
int32_t AdvanceCounterValue(int32_t value, uint32_t hits);

// Writes `value` in signed decimal (no plus sign, no leading zeros, no end
// byte) to `out`, which holds at least kLongestCountText bytes; returns the
// length.
size_t FormatCounterValue(int32_t value, char* out);

// Whether `text` is a count exactly as the file holds it, the text that
// FormatCounterValue writes for `*value`: an optional minus sign, then
// decimal digits with no leading zero, within the 32-bit range. Anything
// else (a plus sign, white space, a zero with a sign or before other digits,
// a value past the range, which ParseCounterValue would saturate) is false.
bool ParseExactCounterValue(const char* text, int32_t* value);

}  // namespace counter

#endif  // HIT_COUNTER_COUNT_TEXT_H_
