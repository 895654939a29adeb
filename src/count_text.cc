#include "count_text.h"

#include <string.h>

#include "decimal.h"

namespace counter {
namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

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

int32_t AdvanceCounterValue(int32_t value, uint32_t hits) {
  return static_cast<int32_t>(static_cast<uint32_t>(value) + hits);
}

size_t FormatCounterValue(int32_t value, char* out) {
  // The magnitude as unsigned, so that -2147483648 needs no special case.
  if (value >= 0) return decimal::Format(static_cast<uint32_t>(value), out);
  out[0] = '-';
  return 1 + decimal::Format(0u - static_cast<uint32_t>(value), out + 1);
}

bool ParseExactCounterValue(const char* text, int32_t* value) {
  // The count's own parse and its own text: a text that does not come back
  // the same is one the file would not hold.
  size_t length = 0;
  while (length <= kLongestCountText && text[length] != '\0') ++length;
  if (length == 0 || length > kLongestCountText) return false;
  const int32_t parsed = ParseCounterValue(text);
  char formatted[kLongestCountText];
  if (FormatCounterValue(parsed, formatted) != length || memcmp(formatted, text, length) != 0) {
    return false;
  }
  *value = parsed;
  return true;
}

}  // namespace counter
