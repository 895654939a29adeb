// The SVG writer on its own: every text it may be given comes out as a
// picture that a real XML parser takes, drawing what it says.
#include "svg_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hit_run.h"
#include "svg_check.h"

namespace {

using testing_support::FakeGif;
using testing_support::ParsedSvg;
using testing_support::ParseSvg;

// AppendImage gets no count for pictures, so the caller passes one entry for each byte of text. An
// overflow is recorded as a failure without stopping, and whatever was written still goes back.
std::string Write(const std::string& text, const std::vector<svg::Picture>& pictures,
                  const svg::Picture& placeholder) {
  // Calls share this buffer, so the result is copied into the returned string before a later call
  // can write over it.
  static char storage[svg::kMaxImageBytes];
  svg::Buffer out(storage, sizeof storage);
  svg::AppendImage(text.data(), text.size(), pictures.data(), placeholder, &out);
  EXPECT_FALSE(out.overflowed());
  return std::string(out.data(), out.size());
}

svg::Picture PictureOf(const std::string& bytes) {
  svg::Picture picture;
  EXPECT_TRUE(svg::ReadGifSize(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                               &picture));
  return picture;
}

// What the title of `text` reads as once parsed: the bytes that are not
// printable ASCII shown as "?".
std::string TitleOf(const std::string& text) {
  std::string title;
  // A byte from 0x80 up is negative where char is signed and fails the first comparison; where
  // char is unsigned it fails the second. Either way it becomes "?", as 0x7F does.
  for (char c : text) title += c >= 0x20 && c < 0x7F ? c : '?';
  return title;
}

// The fixed texts bring the empty case, numbers of eleven characters, characters with a meaning in
// markup, and ten bytes that must all read back as "?".
std::vector<std::string> Texts() {
  std::vector<std::string> texts = {"", "-2147483648", "12345678901", "<&>\"'\"&<>;!",
                                    "\xEF\xBF\xBF\xED\xA0\x80\xC0\xAF\x7F\x1B"};
  // Built from a count and a character, so that byte 0 gives a text one byte long; taken as a C
  // string it would be empty.
  for (int c = 0; c < 256; ++c) texts.push_back(std::string(1, static_cast<char>(c)));
  return texts;
}

// Every text, with a picture for every byte (of a size of its own) and with
// none: a well-formed picture, one cell per byte, each at its place, the
// picture's own bytes in each image, as wide as its cells and as tall as
// the tallest.
TEST(SvgImage, EveryTextIsAWellFormedRowOfItsPictures) {
  // With texts of at most eleven bytes, the generated pictures are 10 to 20 wide and 20 to 29
  // high. None is 24 by 40, so a cell that took its size from the wrong picture shows.
  const std::string zero = FakeGif(24, 40, "zero");
  for (bool with_pictures : {true, false}) {
    for (bool with_zero : {true, false}) {
      for (const std::string& text : Texts()) {
        SCOPED_TRACE(::testing::Message() << "text " << ::testing::PrintToString(text)
                                          << (with_pictures ? " with pictures" : " without")
                                          << (with_zero ? ", a 0 picture" : ", no 0 picture"));
        std::vector<std::string> files;
        std::vector<svg::Picture> pictures;
        for (size_t i = 0; i < text.size(); ++i) {
          // Widths go 10, 11, 12 and on, heights cycle through 20, 23, 26 and 29, and the last
          // argument has 0, 2, 4, 1 and 3 bytes in turn. Eleven bytes make a row 165 wide and 29
          // high. Its last cell is only 26 high, so an image that took its height from the last
          // cell would fail.
          files.push_back(FakeGif(10 + static_cast<int>(i), 20 + 3 * static_cast<int>(i % 4),
                                  std::string(i * 7 % 5, static_cast<char>(i * 37))));
        }
        // A second loop, because a push_back that grows files may move its strings. Once the
        // vector is complete, their bytes stay where they are while pictures are made from them
        // and written out.
        for (const std::string& file : files) {
          pictures.push_back(with_pictures ? PictureOf(file) : svg::Picture{});
        }
        const svg::Picture placeholder = with_zero ? PictureOf(zero) : svg::Picture{};
        const std::string written = Write(text, pictures, placeholder);
        std::string why;
        std::optional<ParsedSvg> parsed = ParseSvg(written, &why);
        ASSERT_TRUE(parsed.has_value()) << why << "\n" << written.substr(0, 400);
        EXPECT_EQ(parsed->title, TitleOf(text));
        // Fatal, since the loop below indexes cells by the positions of text, and fewer cells
        // would mean reading past their end.
        ASSERT_EQ(parsed->cells.size(), text.size());
        // For the empty text both stay 0, so the picture must be 0 by 0 with the view box "0 0 0
        // 0".
        long long x = 0, tallest = 0;
        for (size_t i = 0; i < text.size(); ++i) {
          const testing_support::SvgCell& cell = parsed->cells[i];
          EXPECT_EQ(cell.image, with_pictures);
          EXPECT_EQ(cell.x, x);
          EXPECT_EQ(cell.y, 0);
          if (with_pictures) {
            EXPECT_EQ(cell.bytes, files[i]);
            EXPECT_EQ(cell.width, 10 + static_cast<long long>(i));
            EXPECT_EQ(cell.height, 20 + 3 * static_cast<long long>(i % 4));
          } else {
            // The placeholder: the size of the 0 picture, or a fixed one.
            EXPECT_EQ(cell.width, with_zero ? 24 : svg::kPlaceholderWidth);
            EXPECT_EQ(cell.height, with_zero ? 40 : svg::kPlaceholderHeight);
          }
          x += cell.width;
          if (cell.height > tallest) tallest = cell.height;
        }
        EXPECT_EQ(parsed->width, x);
        EXPECT_EQ(parsed->height, tallest);
        EXPECT_EQ(parsed->view_box,
                  "0 0 " + std::to_string(parsed->width) + " " + std::to_string(parsed->height));
      }
    }
  }
}

// The largest pictures, eleven of them, fit the buffer.
TEST(SvgImage, ElevenOfTheLargestPicturesFit) {
  // FakeGif adds 14 bytes to its last argument, which makes the file exactly as large as a picture
  // may be. The next line checks that sum, so a change in FakeGif cannot quietly weaken the test.
  const std::string large = FakeGif(65535, 65535, std::string(svg::kMaxPictureBytes - 14, '\xFF'));
  ASSERT_EQ(large.size(), svg::kMaxPictureBytes);
  std::vector<svg::Picture> pictures(svg::kMaxCells, PictureOf(large));
  const std::string written = Write("-2147483648", pictures, pictures[0]);
  std::string why;
  std::optional<ParsedSvg> parsed = ParseSvg(written, &why);
  ASSERT_TRUE(parsed.has_value()) << why;
  EXPECT_EQ(parsed->width, 11 * 65535LL);
  ASSERT_EQ(parsed->cells.size(), 11u);
  // The last cell is the one that would suffer if space ran out, so its bytes are compared in
  // full.
  EXPECT_EQ(parsed->cells[10].bytes, large);
}

// The width is checked as a lower bound. The last message has 12 bytes: 12 * 78 / 10 is 93 in
// whole numbers, and with the margin of 8 the picture must be at least 101 wide.
TEST(SvgImage, TheFailurePictureShowsTheMessageAndFitsIt) {
  const std::string messages[] = {hit::kCreateFailed,      hit::kOpenFailed,  hit::kReadFailed,
                                  hit::kRewriteOpenFailed, hit::kWriteFailed, svg::kPictureFailed,
                                  "<b>&amp;\x01\xFF'\""};
  for (const std::string& message : messages) {
    SCOPED_TRACE(message);
    char storage[svg::kMaxImageBytes];
    svg::Buffer out(storage, sizeof storage);
    svg::AppendFailureImage(message.data(), message.size(), &out);
    ASSERT_FALSE(out.overflowed());
    std::string why;
    std::optional<ParsedSvg> parsed = ParseSvg(std::string(out.data(), out.size()), &why);
    ASSERT_TRUE(parsed.has_value()) << why;
    // The last message holds "&amp;" as literal text, so its ampersand must itself be escaped to
    // read back unchanged. Its bytes 0x01 and 0xFF come back as "?".
    EXPECT_EQ(parsed->text, TitleOf(message));
    EXPECT_EQ(parsed->title, TitleOf(message));
    EXPECT_TRUE(parsed->cells.empty());
    // 0.6 em a character at 13 pixels, and a margin.
    EXPECT_GE(parsed->width, static_cast<long long>(message.size() * 78 / 10) + 8);
    EXPECT_EQ(parsed->height, 20);
  }
}

TEST(SvgImage, GifSizesAndWhatIsNoGif) {
  struct Case {
    const char* what;
    std::string bytes;
    bool gif;
    uint32_t width, height;
  };
  // The 13 bytes of the header are enough and 12 are not. Width 0x1234 has two different bytes, so
  // reading them in the wrong order would give 0x3412 and fail. The last two cases lie on either
  // side of the size limit.
  const Case cases[] = {
      {"GIF89a", FakeGif(24, 40), true, 24, 40},
      {"GIF87a", "GIF87a" + FakeGif(0x1234, 0xFFFF).substr(6), true, 0x1234, 0xFFFF},
      {"the header alone", FakeGif(1, 2).substr(0, 13), true, 1, 2},
      {"one byte short of the header", FakeGif(1, 2).substr(0, 12), false, 0, 0},
      {"another signature", "GIF88a" + FakeGif(1, 2).substr(6), false, 0, 0},
      {"a PNG", "\x89PNG\r\n\x1A\n" + std::string(20, '\0'), false, 0, 0},
      {"empty", "", false, 0, 0},
      {"the largest", FakeGif(3, 4, std::string(svg::kMaxPictureBytes - 14, 'x')), true, 3, 4},
      {"one byte larger", FakeGif(3, 4, std::string(svg::kMaxPictureBytes - 13, 'x')), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    svg::Picture picture;
    EXPECT_EQ(svg::ReadGifSize(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                               c.bytes.size(), &picture),
              c.gif);
    // For a refused file only the return value is checked; what picture then holds is left open.
    if (!c.gif) continue;
    EXPECT_EQ(picture.width, c.width);
    EXPECT_EQ(picture.height, c.height);
    EXPECT_EQ(picture.size, c.bytes.size());
  }
}

// The last part of the path must be exactly "hit-counter.svg", in lower case and right after a
// slash; any directories may come before it.
TEST(SvgImage, WhichPathsAreImageRequests) {
  const std::pair<std::string, bool> cases[] = {
      {"/hit-counter.svg", true},
      {"/site/hit-counter.svg", true},
      {"/hit-counter", false},
      {"/hit-counter.svg/", false},
      {"/hit-counter.SVG", false},
      {"hit-counter.svg", false},
      {"/my-hit-counter.svg", false},
      {"/a/b/c/d/e/f/g/hit-counter.svg", true},
      {"", false},
      {"/hit-counter.svgz", false},
  };
  for (const auto& [path, image] : cases) {
    EXPECT_EQ(svg::IsImagePath(path.data(), path.size()), image) << path;
  }
}

}  // namespace
