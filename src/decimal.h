// The one writer of decimal numbers: the count, the sizes and positions of
// the SVG image, the responder's FastCGI values and the descriptor names of
// /proc all go through it. It writes into the caller's buffer, allocates
// nothing, calls no library and divides 32-bit numbers alone, which the
// 32-bit Windows program does without a helper routine.
#ifndef HIT_COUNTER_DECIMAL_H_
#define HIT_COUNTER_DECIMAL_H_

#include <stddef.h>
#include <stdint.h>

namespace decimal {

// The most digits a 32-bit number has: 4294967295.
inline constexpr size_t kMaxDigits = 10;

// Writes `value` in decimal (no sign, no leading zeros, no ending zero) to
// `out`, which holds at least kMaxDigits bytes; returns the length.
constexpr size_t Format(uint32_t value, char* out) {
  size_t length = 1;
  for (uint32_t rest = value / 10; rest != 0; rest /= 10) ++length;
  for (size_t at = length; at > 0; value /= 10) out[--at] = static_cast<char>('0' + value % 10);
  return length;
}

}  // namespace decimal

#endif  // HIT_COUNTER_DECIMAL_H_
