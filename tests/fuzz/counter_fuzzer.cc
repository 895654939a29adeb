// libFuzzer target: any bytes as the counter file, through the counter-text
// read, the parse, the next value and the digit markup, checked against a
// reference written apart from the program (strtoll, clamped to 32 bits) and
// against what the page needs of the markup.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "counter_file.h"
#include "hit_run.h"
#include "platform.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  fprintf(stderr, "mismatch: %s: %s\n", what, detail.c_str());
  abort();
}

// The reference parse: the C library's, clamped to the 32-bit range.
int32_t ReferenceParse(const std::string& text) {
  errno = 0;
  long long value = strtoll(text.c_str(), nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not what the program writes
}

// Decodes a run of digit elements back into the bytes they name, checking
// each element's form on the way.
std::string DecodeMarkup(const std::string& markup) {
  static const std::string head = "<IMG SRC=\"/Images/Count-GIFs/";
  static const std::string tail = ".Gif\" BORDER=\"0\">";
  std::string bytes;
  size_t at = 0;
  while (at < markup.size()) {
    if (markup.compare(at, head.size(), head) != 0) Fail("element start", markup.substr(at));
    at += head.size();
    unsigned char c = static_cast<unsigned char>(markup[at]);
    if (c == '%') {
      int high = Hex(markup[at + 1]);
      int low = Hex(markup[at + 2]);
      if (high < 0 || low < 0) Fail("escape", markup.substr(at, 3));
      unsigned char decoded = static_cast<unsigned char>(high * 16 + low);
      if (Unreserved(decoded)) Fail("escaped a URL-safe byte", markup.substr(at, 3));
      bytes += static_cast<char>(decoded);
      at += 3;
    } else {
      if (!Unreserved(c)) Fail("raw byte that needs escaping", std::to_string(c));
      bytes += static_cast<char>(c);
      at += 1;
    }
    if (markup.compare(at, tail.size(), tail) != 0) Fail("element end", markup.substr(at));
    at += tail.size();
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes become a real (memory-backed) file, read as the program reads one.
  int fd = memfd_create("Counter.Txt", MFD_CLOEXEC);
  if (fd < 0 || (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    abort();
  }
  platform::File file;
  file.Adopt(fd);
  counter::CounterText text;
  if (counter::ReadCounterText(file, &text) != counter::CounterError::kNone) Fail("read", "");

  // The counter text: the first 11 bytes up to a zero byte; "1" for no bytes.
  const std::string all(reinterpret_cast<const char*>(data), size);
  std::string expected = size == 0 ? "1" : all.substr(0, 11);
  expected = expected.substr(0, expected.find('\0'));
  if (std::string(text.bytes) != expected) Fail("counter text", text.bytes);
  if (text.read != (size < 11 ? size : 11)) Fail("bytes read", std::to_string(text.read));

  // The value, against the reference, both for the text and for the whole
  // input (longer than any window, to reach saturation from far away).
  const int32_t value = counter::ParseCounterValue(text.bytes);
  if (value != ReferenceParse(expected)) Fail("parse", expected);
  const std::string whole = all.substr(0, all.find('\0'));
  if (counter::ParseCounterValue(whole.c_str()) != ReferenceParse(whole)) Fail("parse", whole);

  // The next value wraps, and its text is plain signed decimal that parses back.
  const int32_t next = counter::NextCounterValue(value);
  if (next != (value == INT32_MAX ? INT32_MIN : value + 1)) Fail("next", std::to_string(value));
  char formatted[counter::CounterText::kWindow + 1] = {};
  size_t length = counter::FormatCounterValue(next, formatted);
  if (std::string(formatted, length) != std::to_string(next)) Fail("format", formatted);

  // The markup decodes back to exactly the bytes shown, and holds nothing
  // that could end an attribute or a tag, or start an entity.
  hit::Output out;
  hit::AppendDigitElements(text.bytes, &out);
  const std::string markup(out.data(), out.size());
  if (DecodeMarkup(markup) != expected) Fail("markup round trip", markup);
  return 0;
}
