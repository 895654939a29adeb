#include "hit_run.h"

#include <string.h>

namespace hit {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

void Output::Append(const char* data, size_t size) {
  // The capacity covers every output a run can make; this only guards it.
  if (size > kCapacity - size_) size = kCapacity - size_;
  memcpy(data_ + size_, data, size);
  size_ += size;
}

void AppendDigitElements(const char* text, Output* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char* p = text; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    out->Append("<IMG SRC=\"");
    out->Append(kImageDirectory);
    if (IsUnreserved(c)) {
      char name[2] = {'/', static_cast<char>(c)};
      out->Append(name, sizeof name);
    } else {
      char name[4] = {'/', '%', kHex[c >> 4], kHex[c & 0xF]};
      out->Append(name, sizeof name);
    }
    out->Append(".Gif\" BORDER=\"0\">");
  }
}

namespace {

// The failure's message for the page, and whether the digits come before it.
struct Message {
  const char* text;
  size_t size;
  bool after_digits;
};

template <size_t N>
constexpr Message Say(const char (&text)[N], bool after_digits) {
  return {text, N - 1, after_digits};
}

Message MessageFor(counter::CounterError error) {
  using counter::CounterError;
  switch (error) {
    case CounterError::kNone:
      break;
    case CounterError::kCreate:
      return Say(kCreateFailed, false);
    case CounterError::kOpen:
      return Say(kOpenFailed, false);
    case CounterError::kRead:
      return Say(kReadFailed, false);
    case CounterError::kRewriteOpen:
      return Say(kRewriteOpenFailed, true);
    case CounterError::kWrite:
      return Say(kWriteFailed, true);
  }
  return {"", 0, true};
}

}  // namespace

int RunHit(const platform::PathChar* counter_file, const char* program, Output* out, Output* log) {
  counter::CounterPaths paths;
  counter::CounterText shown;
  const counter::CounterResult result = counter::CountHit(counter_file, &paths, &shown);
  if (result.ok()) {
    AppendDigitElements(shown.bytes, out);
    return 0;
  }
  const Message message = MessageFor(result.error);
  if (message.after_digits) AppendDigitElements(shown.bytes, out);
  out->Append(message.text, message.size);

  // The line names files in `paths`, so it is made while they are still here.
  log->Append(program, strlen(program));
  log->Append(": ");
  char reason[Output::kCapacity];
  size_t room = Output::kCapacity - log->size() - 1;  // and the line end
  log->Append(reason, platform::DescribeFailure(result.cause, reason, room));
  log->Append("\n");
  return 1;
}

}  // namespace hit
