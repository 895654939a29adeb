// The counter as one SVG picture, for a plain <img> on any page: one
// <image> per byte of the counter text, each the digit picture of that byte
// with its GIF bytes embedded, side by side. Only the writing is here, into
// a bounded buffer with no allocation; the pictures are read elsewhere
// (picture_files.h), and the count by the same code as the fragment's.
#ifndef HIT_COUNTER_SVG_IMAGE_H_
#define HIT_COUNTER_SVG_IMAGE_H_

#include <stddef.h>
#include <stdint.h>

#include "count_text.h"

namespace svg {

// The address of the image: a request whose path (DOCUMENT_URI, else
// SCRIPT_NAME) is this or ends with it is an image request.
inline constexpr char kImagePath[] = "/hit-counter.svg";
inline constexpr size_t kImagePathLength = sizeof kImagePath - 1;

// Whether the `length` bytes at `path` are an image request's path.
bool IsImagePath(const char* path, size_t length);

// The header block of an image answer (the CGI form's, and in the
// responder's STDOUT). Like the fragment's, nothing may cache it: a cached
// picture is a hit shown but never counted. The picture carries its digit
// pictures as data: addresses, and nothing else may load.
inline constexpr char kImageHeaders[] =
    "Content-Type: image/svg+xml\r\n"
    "Cache-Control: no-cache, no-store, must-revalidate, max-age=0\r\n"
    "Pragma: no-cache\r\n"
    "Expires: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: default-src 'none'; img-src data:\r\n"
    "\r\n";

// The largest digit picture taken, in bytes: the styles that come with the
// counter take at most 2.5 KiB a picture, their large sets included, and
// eleven of the largest taken still make an answer of under 256 KiB. A
// larger file is one that cannot be read (its hit gets the failure picture).
inline constexpr size_t kMaxPictureBytes = 16 * 1024;
// The most bytes of the counter text that a picture shows: all that a
// count's text may hold.
inline constexpr size_t kMaxCells = counter::kLongestCountText;

// The message shown for a digit picture that could not be read.
inline constexpr char kPictureFailed[] = "Failed to read a digit picture.";

// One digit picture: its file's bytes, and its size as its GIF header says
// (the logical screen's width and height). `bytes` null: no picture for
// that byte, and it gets the placeholder.
struct Picture {
  const unsigned char* bytes = nullptr;
  size_t size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The placeholder's size where there is no "0" picture to take it from.
inline constexpr uint32_t kPlaceholderWidth = 24;
inline constexpr uint32_t kPlaceholderHeight = 40;

// Fills in `picture`'s width and height from the GIF header of its `size`
// bytes; false where they are no GIF ("GIF87a" or "GIF89a" and the logical
// screen descriptor, 13 bytes at least) or more than kMaxPictureBytes.
bool ReadGifSize(const unsigned char* bytes, size_t size, Picture* picture);

// A bounded buffer that the caller provides: what does not fit is dropped,
// and overflowed() says so. The capacities below make sure it never is.
class Buffer {
 public:
  Buffer(char* data, size_t capacity) : data_(data), capacity_(capacity) {}

  void Append(const char* data, size_t size);
  template <size_t N>
  void Append(const char (&literal)[N]) {
    Append(literal, N - 1);
  }
  void AppendNumber(uint32_t value);

  char* data() const { return data_; }
  size_t size() const { return size_; }
  bool overflowed() const { return overflowed_; }

 private:
  char* data_;
  size_t capacity_;
  size_t size_ = 0;
  bool overflowed_ = false;
};

// The most bytes an image (or the failure picture) can take: its opening
// and closing, and for each cell an element with the base64 of the largest
// picture.
inline constexpr size_t kBase64OfLargest = (kMaxPictureBytes + 2) / 3 * 4;
inline constexpr size_t kMaxCellBytes = 160 + kBase64OfLargest;
inline constexpr size_t kMaxImageBytes = 512 + kMaxCells * kMaxCellBytes;
// An image answer: the header block and the image.
inline constexpr size_t kMaxAnswerBytes = sizeof kImageHeaders + kMaxImageBytes;

// Appends the picture of the counter text `text` (`size` bytes, at most
// kMaxCells of them taken): an <svg> whose width is the sum of its cells'
// and whose height is the tallest's, then per byte, left to right, the
// <image> of `pictures[i]` embedded as a data: address, or, where it has
// none, the placeholder: an empty <rect> the size of `placeholder` (the
// "0" picture; kPlaceholderWidth by kPlaceholderHeight where that has no
// bytes either). The text itself is the picture's <title>: printable ASCII
// as it is, the markup characters as entities, any other byte "?".
void AppendImage(const char* text, size_t size, const Picture* pictures, const Picture& placeholder,
                 Buffer* out);

// Appends the picture that a failed hit shows: `message` (`size` bytes) as
// escaped text, as AppendImage escapes the title, on a light ground that
// is as wide as the text needs in the monospace font it names.
void AppendFailureImage(const char* message, size_t size, Buffer* out);

}  // namespace svg

#endif  // HIT_COUNTER_SVG_IMAGE_H_
