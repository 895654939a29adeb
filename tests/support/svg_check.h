// The SVG pictures that the programs write, read back by a real XML parser
// (expat), apart from the program's own writer, so that a picture a browser
// would refuse, or one that draws other pictures than it says, is a failure.
#ifndef HIT_COUNTER_TESTS_SUPPORT_SVG_CHECK_H_
#define HIT_COUNTER_TESTS_SUPPORT_SVG_CHECK_H_

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

inline constexpr char kImageHeaders[] =
    "Content-Type: image/svg+xml\r\n"
    "Cache-Control: no-cache, no-store, must-revalidate, max-age=0\r\n"
    "Pragma: no-cache\r\n"
    "Expires: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: default-src 'none'; img-src data:\r\n"
    "\r\n";
inline constexpr char kPictureFailed[] = "Failed to read a digit picture.";
inline constexpr char kImagePath[] = "/hit-counter.svg";

// One cell of the row: an <image> with the bytes its data: address holds,
// or the placeholder <rect>.
struct SvgCell {
  bool image = false;
  long long x = -1, y = -1, width = -1, height = -1;
  std::string bytes;  // an image's, base64-decoded
};

struct ParsedSvg {
  long long width = -1, height = -1;
  std::string view_box;
  std::string title;
  std::vector<SvgCell> cells;
  std::string text;  // the character data of a <text> element: a failure's message
};

// The picture in `svg`, or nullopt with the reason in `*why` when it is no
// well-formed XML, not an SVG element of the form the program writes (an
// element or attribute it does not write, a data: address that is not GIF
// base64, the root element not <svg> in the SVG namespace).
std::optional<ParsedSvg> ParseSvg(const std::string& svg, std::string* why);

// The picture of an image answer (headers and body), which must start with
// the image headers and be one that a browser takes; nullopt, and a test
// failure that says why, otherwise.
std::optional<ParsedSvg> ImageOf(const std::string& answer);

// A file's bytes that pass for a GIF of `width` by `height`: a real GIF
// header, then `filler`.
std::string FakeGif(int width, int height, const std::string& filler = "");

}  // namespace testing_support

#endif  // HIT_COUNTER_TESTS_SUPPORT_SVG_CHECK_H_
