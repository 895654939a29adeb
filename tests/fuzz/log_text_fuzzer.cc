// libFuzzer target: any bytes as a name in a failure line (a link's target
// is any bytes its maker chose), through the escaping that the line gets
// before it reaches a log. What comes out must be UTF-8 that a terminal
// shows as text: no control character of either set, and every character
// of the input that was one to show kept as it was.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hit_run.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "mismatch: %s\n", what);
  abort();
}

// The length of the well-formed UTF-8 character at `at` (RFC 3629), or 0.
size_t CharacterAt(const std::string& s, size_t at, uint32_t* code) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned c = byte(at);
  size_t length = c < 0x80                 ? 1
                  : c >= 0xC2 && c <= 0xDF ? 2
                  : c >= 0xE0 && c <= 0xEF ? 3
                  : c >= 0xF0 && c <= 0xF4 ? 4
                                           : 0;
  if (length == 0 || at + length > s.size()) return 0;
  uint32_t value = length == 1 ? c : c & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
    value = value << 6 | (byte(at + k) & 0x3F);
  }
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < least[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
}

// Whether a character is one a log line may show: no control character,
// no line or paragraph separator, no format character that reorders or
// hides text.
bool Shown(uint32_t code) {
  const bool control = code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F);
  const bool layout = code == 0x061C || (code >= 0x200B && code <= 0x200F) ||
                      (code >= 0x2028 && code <= 0x202E) || (code >= 0x2060 && code <= 0x206F) ||
                      code == 0xFEFF || (code >= 0xFFF9 && code <= 0xFFFB) ||
                      (code >= 0xE0000 && code <= 0xE007F);
  return !control && !layout;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size > 900 ? 900 : size);
  hit::Output out;
  hit::AppendLogText(in.data(), in.size(), &out);
  const std::string logged(out.data(), out.size());
  // Every character shown; and the input's own shown characters, in order,
  // with a "?" for each thing that was not one.
  std::string expected;
  for (size_t at = 0; at < in.size();) {
    uint32_t code = 0;
    size_t length = CharacterAt(in, at, &code);
    if (length == 0) {
      expected += '?';
      ++at;
    } else {
      expected += Shown(code) ? in.substr(at, length) : "?";
      at += length;
    }
  }
  if (logged != expected) Fail("escaped text");
  for (size_t at = 0; at < logged.size();) {
    uint32_t code = 0;
    size_t length = CharacterAt(logged, at, &code);
    if (length == 0 || !Shown(code)) Fail("a control character or malformed UTF-8 got through");
    at += length;
  }
  return 0;
}
