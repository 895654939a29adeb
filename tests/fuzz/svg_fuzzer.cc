// libFuzzer target: any counter text and any picture bytes through the SVG
// writer. What comes out must fit its buffer and be markup of the writer's
// own: printable ASCII only, every "<" one of the elements it writes, every
// "&" one of the five entities, every attribute value quoted with no
// markup character in it, the title the text as it escapes it, one cell per
// byte, and each picture's bytes again in its base64.
//
// The first byte: the text's length (its low four bits, at most 11), which
// cells have a picture (its high bits, repeated), and whether the failure
// picture is written (the text then is the message). Then the text, then the
// filler of the pictures.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "svg_image.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& out) {
  fprintf(stderr, "mismatch: %s\n%s\n", what, out.substr(0, 2000).c_str());
  abort();
}

std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c >= 0x20 && c < 0x7F ? c : '?';
    }
  }
  return out;
}

std::string Base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t bits = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size())
      bits |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) bits |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[bits >> 18];
    out += kDigits[bits >> 12 & 0x3F];
    out += i + 1 < bytes.size() ? kDigits[bits >> 6 & 0x3F] : '=';
    out += i + 2 < bytes.size() ? kDigits[bits & 0x3F] : '=';
  }
  return out;
}

// Checks the markup's form; returns the number of cells (<image> and the
// placeholders' <rect>).
size_t CheckMarkup(const std::string& out) {
  static const char* const kStarts[] = {"<svg ",  "<title>", "</title>", "<image ",
                                        "<rect ", "<text ",  "</text>",  "</svg>"};
  static const char* const kEntities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
  size_t cells = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c < 0x20 || c > 0x7E) Fail("a byte that is no printable ASCII", out);
    if (c == '>') Fail("a raw > outside a tag", out);
    if (c == '&') {
      bool known = false;
      for (const char* e : kEntities) known = known || out.compare(i, strlen(e), e) == 0;
      if (!known) Fail("an & that starts no entity", out);
      continue;
    }
    if (c != '<') continue;
    bool known = false;
    for (const char* s : kStarts) known = known || out.compare(i, strlen(s), s) == 0;
    if (!known) Fail("a < that starts no element the writer writes", out);
    if (out.compare(i, 7, "<image ") == 0) ++cells;
    if (out.compare(i, 6, "<rect ") == 0 && out.compare(i, 18, "<rect width=\"100%\"") != 0) {
      ++cells;
    }
    // The tag: attribute values in quotes, no markup character in them.
    bool quoted = false;
    size_t j = i + 1;
    for (; j < out.size(); ++j) {
      const char t = out[j];
      if (t == '"') quoted = !quoted;
      if (quoted && (t == '<' || t == '>' || t == '&')) Fail("markup in an attribute", out);
      if (!quoted && t == '<') Fail("a < inside a tag", out);
      if (!quoted && t == '>') break;
    }
    if (j == out.size()) Fail("a tag that never ends", out);
    i = j;
  }
  return cells;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned control = data[0];
  const bool failure = (control & 0x80) != 0;
  size_t length = control & 0x0F;
  if (length > svg::kMaxCells) length = svg::kMaxCells;
  if (length > size - 1) length = size - 1;
  const std::string text(reinterpret_cast<const char*>(data + 1), length);
  std::string filler(reinterpret_cast<const char*>(data + 1 + length), size - 1 - length);
  if (filler.size() > svg::kMaxPictureBytes - 13) filler.resize(svg::kMaxPictureBytes - 13);

  // Pictures of sizes drawn from the filler; some cells have none.
  std::vector<std::string> files(length);
  std::vector<svg::Picture> pictures(length);
  for (size_t i = 0; i < length; ++i) {
    const unsigned width =
        filler.empty() ? 1 : static_cast<unsigned char>(filler[i % filler.size()]);
    files[i] = std::string("GIF89a") + static_cast<char>(width) + static_cast<char>(i) +
               static_cast<char>(width * 3) + static_cast<char>(1) + std::string(3, '\0') +
               filler.substr(0, filler.size() * (i + 1) / svg::kMaxCells);
    if ((control >> 4 & 0x7) & (1u << (i % 3))) continue;
    if (!svg::ReadGifSize(reinterpret_cast<const unsigned char*>(files[i].data()), files[i].size(),
                          &pictures[i])) {
      Fail("a GIF header not taken", files[i]);
    }
  }
  svg::Picture placeholder;
  if (length > 0) placeholder = pictures[0];

  // The buffer's end is its allocation's, so that the sanitizer sees a
  // write past it.
  std::vector<char> room(svg::kMaxImageBytes);
  svg::Buffer buffer(room.data(), room.size());
  if (failure) {
    svg::AppendFailureImage(text.data(), text.size(), &buffer);
  } else {
    svg::AppendImage(text.data(), text.size(), pictures.data(), placeholder, &buffer);
  }
  if (buffer.overflowed()) Fail("the buffer overflowed", "");
  const std::string out(buffer.data(), buffer.size());
  if (out.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"", 0) != 0) {
    Fail("no <svg> first", out);
  }
  if (out.size() < 6 || out.compare(out.size() - 6, 6, "</svg>") != 0) Fail("no </svg> last", out);
  const size_t cells = CheckMarkup(out);
  if (out.find("<title>" + Escaped(text) + "</title>") == std::string::npos) {
    Fail("the title is not the text escaped", out);
  }
  if (failure) {
    if (cells != 0) Fail("cells in the failure picture", out);
    if (out.find(">" + Escaped(text) + "</text>") == std::string::npos) Fail("no message", out);
    return 0;
  }
  if (cells != length) Fail("not one cell per byte", out);
  size_t at = 0;
  for (size_t i = 0; i < length; ++i) {
    if (pictures[i].bytes == nullptr) continue;
    const std::string href = "href=\"data:image/gif;base64," + Base64(files[i]) + "\"";
    at = out.find(href, at);
    if (at == std::string::npos) Fail("a picture's bytes are not in its base64", out);
    at += href.size();
  }
  return 0;
}
