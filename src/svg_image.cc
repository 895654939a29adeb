#include "svg_image.h"

#include <string.h>

#include "decimal.h"

namespace svg {

bool IsImagePath(const char* path, size_t length) {
  return length >= kImagePathLength &&
         memcmp(path + length - kImagePathLength, kImagePath, kImagePathLength) == 0;
}

bool ReadGifSize(const unsigned char* bytes, size_t size, Picture* picture) {
  // The signature, then the logical screen descriptor: width and height,
  // little-endian, then three bytes of flags and colours.
  static constexpr size_t kHeaderBytes = 13;
  if (size < kHeaderBytes || size > kMaxPictureBytes) return false;
  if (memcmp(bytes, "GIF87a", 6) != 0 && memcmp(bytes, "GIF89a", 6) != 0) return false;
  picture->bytes = bytes;
  picture->size = size;
  picture->width = static_cast<uint32_t>(bytes[6] | bytes[7] << 8);
  picture->height = static_cast<uint32_t>(bytes[8] | bytes[9] << 8);
  return true;
}

void Buffer::Append(const char* data, size_t size) {
  if (size > capacity_ - size_) {
    size = capacity_ - size_;
    overflowed_ = true;
  }
  memcpy(data_ + size_, data, size);
  size_ += size;
}

void Buffer::AppendNumber(uint32_t value) {
  char digits[decimal::kMaxDigits];
  Append(digits, decimal::Format(value, digits));
}

namespace {

// Appends `size` bytes as XML character data that is safe in text and in a
// quoted attribute alike: printable ASCII as it is but for the markup
// characters, which become entities; every other byte (controls, which XML
// forbids, and any byte of 0x80 and up, which may be no part of well-formed
// UTF-8) becomes "?".
void AppendEscaped(const char* text, size_t size, Buffer* out) {
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&':
        out->Append("&amp;");
        break;
      case '<':
        out->Append("&lt;");
        break;
      case '>':
        out->Append("&gt;");
        break;
      case '"':
        out->Append("&quot;");
        break;
      case '\'':
        out->Append("&apos;");
        break;
      default:
        out->Append(c >= 0x20 && c < 0x7F ? text + i : "?", 1);
    }
  }
}

void AppendBase64(const unsigned char* bytes, size_t size, Buffer* out) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char group[4];
  for (size_t i = 0; i < size; i += 3) {
    const size_t left = size - i;
    const uint32_t bits = static_cast<uint32_t>(bytes[i]) << 16 |
                          (left > 1 ? static_cast<uint32_t>(bytes[i + 1]) << 8 : 0u) |
                          (left > 2 ? bytes[i + 2] : 0u);
    group[0] = kDigits[bits >> 18];
    group[1] = kDigits[bits >> 12 & 0x3F];
    group[2] = left > 1 ? kDigits[bits >> 6 & 0x3F] : '=';
    group[3] = left > 2 ? kDigits[bits & 0x3F] : '=';
    out->Append(group, sizeof group);
  }
}

// The opening of a picture `width` by `height`, its title `title`.
void AppendOpening(uint32_t width, uint32_t height, const char* title, size_t title_size,
                   Buffer* out) {
  out->Append("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"");
  out->AppendNumber(width);
  out->Append("\" height=\"");
  out->AppendNumber(height);
  out->Append("\" viewBox=\"0 0 ");
  out->AppendNumber(width);
  out->Append(" ");
  out->AppendNumber(height);
  out->Append("\"><title>");
  AppendEscaped(title, title_size, out);
  out->Append("</title>");
}

// The position and size attributes of a cell at `x`.
void AppendBox(uint32_t x, uint32_t width, uint32_t height, Buffer* out) {
  out->Append(" x=\"");
  out->AppendNumber(x);
  out->Append("\" y=\"0\" width=\"");
  out->AppendNumber(width);
  out->Append("\" height=\"");
  out->AppendNumber(height);
  out->Append("\"");
}

}  // namespace

void AppendImage(const char* text, size_t size, const Picture* pictures, const Picture& placeholder,
                 Buffer* out) {
  if (size > kMaxCells) size = kMaxCells;
  Picture gap = placeholder;
  if (gap.bytes == nullptr) {
    gap.width = kPlaceholderWidth;
    gap.height = kPlaceholderHeight;
  }
  // Each cell is at most 65535 wide (a GIF's bound), so the sum cannot wrap.
  uint32_t width = 0, height = 0;
  for (size_t i = 0; i < size; ++i) {
    const Picture& cell = pictures[i].bytes != nullptr ? pictures[i] : gap;
    width += cell.width;
    if (cell.height > height) height = cell.height;
  }
  AppendOpening(width, height, text, size, out);
  uint32_t x = 0;
  for (size_t i = 0; i < size; ++i) {
    const Picture& picture = pictures[i];
    if (picture.bytes == nullptr) {
      out->Append("<rect");
      AppendBox(x, gap.width, gap.height, out);
      out->Append(" fill=\"none\"/>");
      x += gap.width;
      continue;
    }
    out->Append("<image");
    AppendBox(x, picture.width, picture.height, out);
    out->Append(" href=\"data:image/gif;base64,");
    AppendBase64(picture.bytes, picture.size, out);
    out->Append("\"/>");
    x += picture.width;
  }
  out->Append("</svg>");
}

void AppendFailureImage(const char* message, size_t size, Buffer* out) {
  // A monospace font's advance is 0.6 of its size: 7.8 pixels at 13, and a
  // margin of 4 on either side.
  static constexpr uint32_t kHeight = 20;
  const uint32_t width = static_cast<uint32_t>((size * 78 + 9) / 10) + 8;
  AppendOpening(width, kHeight, message, size, out);
  out->Append("<rect width=\"100%\" height=\"100%\" fill=\"#FFF8E1\" stroke=\"#B71C1C\"/>");
  out->Append(
      "<text x=\"4\" y=\"14\" font-family=\"monospace\" font-size=\"13\" fill=\"#B71C1C\">");
  AppendEscaped(message, size, out);
  out->Append("</text></svg>");
}

}  // namespace svg
