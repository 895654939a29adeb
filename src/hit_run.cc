#include "hit_run.h"

#include <cstring>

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

int RunHit(const counter::CounterPaths& paths, Output* out) {
  using counter::CounterError;
  counter::CounterText shown;
  switch (counter::CountHit(paths, &shown)) {
    case CounterError::kNone:
      AppendDigitElements(shown.bytes, out);
      return 0;
    case CounterError::kCreate:
      out->Append(kCreateFailed);
      return 1;
    case CounterError::kOpen:
      out->Append(kOpenFailed);
      return 1;
    case CounterError::kRead:
      out->Append(kReadFailed);
      return 1;
    case CounterError::kRewriteOpen:
      AppendDigitElements(shown.bytes, out);
      out->Append(kRewriteOpenFailed);
      return 1;
    case CounterError::kWrite:
      AppendDigitElements(shown.bytes, out);
      out->Append(kWriteFailed);
      return 1;
  }
  return 1;
}

}  // namespace hit
