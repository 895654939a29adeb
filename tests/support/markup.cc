/*
 * Writes the expected image markup and reads such markup back to the bytes it stands for. Element
 * wraps a name between a fixed head and tail, and DecodeMarkup accepts nothing but a row of
 * exactly that form, which ShownNumber then reads as a decimal. The remaining helpers cut counter
 * text out of file bytes, check a log line and make bytes printable for failure messages.
 */
#include "markup.h"

#include <cstdio>

namespace testing_support {
namespace {

const std::string kHead = "<IMG SRC=\"/Images/Count-GIFs/";
const std::string kTail = ".Gif\" BORDER=\"0\">";

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not what the program writes
}

}  // namespace

std::string Element(const std::string& name) { return kHead + name + kTail; }

std::string Elements(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += Element(name);
  return out;
}

std::string ElementsOf(const std::string& text) {
  std::string out;
  for (char c : text) out += Element(std::string(1, c));
  return out;
}

// Each turn of the loop takes one element: head, one raw or escaped byte, tail. Empty markup is a
// row of no elements and gives an empty string, not nullopt.
std::optional<std::string> DecodeMarkup(const std::string& markup) {
  std::string bytes;
  size_t at = 0;
  while (at < markup.size()) {
    if (markup.compare(at, kHead.size(), kHead) != 0) return std::nullopt;
    at += kHead.size();
    if (at >= markup.size()) return std::nullopt;
    unsigned char c = static_cast<unsigned char>(markup[at]);
    if (c == '%') {
      // Both hex digits must be there. This also keeps at within the string after the step of 3,
      // since compare throws when its position lies past the end.
      if (at + 2 >= markup.size()) return std::nullopt;
      int high = Hex(markup[at + 1]);
      int low = Hex(markup[at + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      unsigned char decoded = static_cast<unsigned char>(high * 16 + low);
      // There is one accepted spelling for each byte: %2F gives 2 * 16 + 15 = 47, a slash, and
      // passes, while %41 is the letter A and is refused.
      if (Unreserved(decoded)) return std::nullopt;
      bytes += static_cast<char>(decoded);
      at += 3;
    } else {
      if (!Unreserved(c)) return std::nullopt;
      bytes += static_cast<char>(c);
      at += 1;
    }
    if (markup.compare(at, kTail.size(), kTail) != 0) return std::nullopt;
    at += kTail.size();
  }
  return bytes;
}

std::optional<long long> ShownNumber(const std::string& markup) {
  std::optional<std::string> text = DecodeMarkup(markup);
  // Eleven characters hold any 32-bit signed number, as -2147483648 does, and cannot overflow the
  // long long below.
  if (!text || text->empty() || text->size() > 11) return std::nullopt;
  long long value = 0;
  bool negative = (*text)[0] == '-';
  if (negative && text->size() == 1) return std::nullopt;
  for (size_t i = negative ? 1 : 0; i < text->size(); ++i) {
    char c = (*text)[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::string CounterTextOf(const std::string& bytes) {
  std::string window = bytes.substr(0, 11);
  // Without a zero byte find gives npos, and substr then keeps the whole window. The bytes 4, 2,
  // zero, 9 as text give "42".
  return window.substr(0, window.find('\0'));
}

bool IsErrorLineFor(const std::string& line, const std::string& file) {
  const std::string head = "hit-counter: " + file;
  if (!line.starts_with(head) || !line.ends_with("\n")) return false;
  if (line.find('\n') != line.size() - 1) return false;  // one line
  // The search starts after the given file name, so the line may name a longer path that begins
  // with it.
  size_t colon = line.find(": ", head.size());
  // Colon, space, one character of reason and the newline make four, the least that passes.
  return colon != std::string::npos && line.size() > colon + 3;
}

std::string Describe(const std::optional<std::string>& bytes) {
  if (!bytes) return "(no file)";
  std::string shown;
  for (char c : *bytes) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return "\"" + shown + "\"";
}

}  // namespace testing_support
