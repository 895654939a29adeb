// libFuzzer target: any bytes as the counter file, through the counter-text
// read, the parse, the next value and the digit markup, checked against a
// reference written apart from the program (strtoll, clamped to 32 bits) and
// against what the page needs of the markup (the tests' strict decoder).
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "count_text.h"
#include "counter_file.h"
#include "hit_run.h"
#include "markup.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes become a real (memory-backed) file, read as the program reads one.
  int fd = memfd_create("Counter.Txt", MFD_CLOEXEC);
  if (fd < 0 || (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    abort();
  }
  platform::File file;
  file.Adopt(fd, "Counter.Txt");
  counter::CounterText text;
  if (!counter::ReadCounterText(file, &text).ok()) Fail("read", "");

  // The counter text: the first 11 bytes up to a zero byte; "1" for no bytes.
  const std::string all(reinterpret_cast<const char*>(data), size);
  const std::string expected = size == 0 ? "1" : testing_support::CounterTextOf(all);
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
  if (testing_support::DecodeMarkup(markup) != expected) Fail("markup round trip", markup);
  return 0;
}
