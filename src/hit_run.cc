#include "hit_run.h"

#include <string.h>

#include "count_text.h"
#include "trust.h"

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

// Whether the well-formed UTF-8 character of `length` bytes at `p` is one a
// log line may show: not a C1 control (U+0080 to U+009F), a line or
// paragraph separator (U+2028, U+2029), which ends a line where it is read
// as Unicode, nor a format character that reorders or hides what the line
// shows (the marks, embeddings, overrides and isolates of direction, the
// zero-width characters, the byte order mark, the annotation characters and
// the tags).
bool Readable(const unsigned char* p, size_t length) {
  uint32_t code = length == 2 ? p[0] & 0x1Fu : length == 3 ? p[0] & 0x0Fu : p[0] & 0x07u;
  for (size_t k = 1; k < length; ++k) code = code << 6 | (p[k] & 0x3Fu);
  return !(code >= 0x80 && code <= 0x9F) && code != 0x061C && !(code >= 0x200B && code <= 0x200F) &&
         !(code >= 0x2028 && code <= 0x202E) && !(code >= 0x2060 && code <= 0x206F) &&
         code != 0xFEFF && !(code >= 0xFFF9 && code <= 0xFFFB) &&
         !(code >= 0xE0000 && code <= 0xE007F);
}

}  // namespace

void AppendLogText(const char* text, size_t size, Output* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < size;) {
    const unsigned c = p[i];
    if (c >= 0x20 && c < 0x7F) {
      out->Append(text + i, 1);
      ++i;
      continue;
    }
    // The length of a well-formed UTF-8 sequence starting here, and the
    // range its second byte must lie in (no overlong forms, no surrogates,
    // nothing past U+10FFFF).
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    bool well_formed = length > 0 && i + length <= size && p[i + 1] >= low && p[i + 1] <= high;
    for (size_t k = 2; well_formed && k < length; ++k) {
      well_formed = p[i + k] >= 0x80 && p[i + k] <= 0xBF;
    }
    if (!well_formed || !Readable(p + i, length)) {
      out->Append("?");
      i += well_formed ? length : 1;
      continue;
    }
    out->Append(text + i, length);
    i += length;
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

void AppendHitFragment(const counter::CounterResult& result, const char* text, Output* out) {
  if (result.ok()) {
    AppendDigitElements(text, out);
    return;
  }
  const Message message = MessageFor(result.error);
  if (message.after_digits) AppendDigitElements(text, out);
  out->Append(message.text, message.size);
}

const char* MessageOf(counter::CounterError error) { return MessageFor(error).text; }

void AppendFailureLine(const char* program, const counter::CounterResult& result, Output* log) {
  log->Append(program, strlen(program));
  log->Append(": ");
  char reason[Output::kCapacity];
  size_t room = Output::kCapacity - log->size() - 1;  // and the line end
  AppendLogText(reason, trust::DescribeFailure(result.cause, reason, room), log);
  log->Append("\n");
}

int RunHit(const platform::PathChar* counter_file, const char* program, Output* out, Output* log) {
  counter::CounterPaths paths;
  counter::CounterText shown;
  const counter::CounterResult result = counter::CountHit(counter_file, &paths, &shown);
  AppendHitFragment(result, shown.bytes, out);
  if (result.ok()) return 0;
  // The line names files in `paths`, so it is made while they are still here.
  AppendFailureLine(program, result, log);
  return 1;
}

namespace {

// The most bytes of a refused argument that its line shows.
constexpr size_t kQuotedBytes = 64;

// A refused --set's line: "PROGRAM: --set: ", then, where there is one,
// the argument refused (its first `quoted_size` bytes, in quotes, made safe
// for a log: they are any bytes the caller gave), then `reason`.
template <size_t N>
int RefuseSet(const char* program, const char (&reason)[N], Output* log,
              const char* quoted = nullptr, size_t quoted_size = 0) {
  log->Append(program, strlen(program));
  log->Append(": ");
  log->Append(kSetOption);
  log->Append(": ");
  if (quoted != nullptr) {
    log->Append("'");
    AppendLogText(quoted, quoted_size, log);
    log->Append("'");
  }
  log->Append(reason);
  log->Append("\n");
  return kRefusedStatus;
}

}  // namespace

int RunSet(const platform::PathChar* counter_file, const char* program, int count,
           const char* const* args, Output* out, Output* log) {
  if (!platform::StartedByAdministrator()) return RefuseSet(program, kSetNotAdministrator, log);
  if (count != 1) return RefuseSet(program, kSetTakesOneCount, log);
  int32_t value = 0;
  if (!counter::ParseExactCounterValue(args[0], &value)) {
    // An argument of any length is named by its first bytes alone.
    size_t length = 0;
    while (length < kQuotedBytes && args[0][length] != '\0') ++length;
    return RefuseSet(program, kSetNotACount, log, args[0], length);
  }
  counter::CounterPaths paths;
  const counter::CounterResult result = counter::SetCount(counter_file, &paths, value);
  if (!result.ok()) {
    AppendFailureLine(program, result, log);
    return 1;
  }
  char text[counter::CounterText::kWindow];
  out->Append(program, strlen(program));
  out->Append(": ");
  out->Append(kSetStored);
  out->Append(text, counter::FormatCounterValue(value, text));
  out->Append("\n");
  return 0;
}

}  // namespace hit
