// The digit pictures as built, every set of every style: what a browser needs
// of them, that they read on light and dark pages, and that the generator
// always gives the same bytes.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "files.h"

namespace {

namespace fs = std::filesystem;

const char* const kNames[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "-"};

// The file's bytes; none when it is missing.
std::string Bytes(const fs::path& path) { return testing_support::ReadFile(path).value_or(""); }

struct Picture {
  int width = 0;
  int height = 0;
  int transparent = NO_TRANSPARENT_COLOR;
  std::vector<GifByteType> pixels;
  std::vector<GifColorType> colors;  // the colour map the pixels index
};

// Decodes one picture with giflib; fails the test if it does not decode.
Picture Decode(const fs::path& path) {
  Picture picture;
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  EXPECT_NE(gif, nullptr) << path << ": " << GifErrorString(error);
  if (gif == nullptr) return picture;
  EXPECT_EQ(DGifSlurp(gif), GIF_OK) << path;
  EXPECT_EQ(gif->ImageCount, 1) << path;
  if (gif->ImageCount == 1) {
    picture.width = gif->SWidth;
    picture.height = gif->SHeight;
    GraphicsControlBlock control;
    if (DGifSavedExtensionToGCB(gif, 0, &control) == GIF_OK) {
      picture.transparent = control.TransparentColor;
    }
    const ColorMapObject* map = gif->SavedImages[0].ImageDesc.ColorMap
                                    ? gif->SavedImages[0].ImageDesc.ColorMap
                                    : gif->SColorMap;
    EXPECT_NE(map, nullptr) << path << ": no colour map";
    if (map != nullptr) picture.colors.assign(map->Colors, map->Colors + map->ColorCount);
    const SavedImage& image = gif->SavedImages[0];
    EXPECT_EQ(image.ImageDesc.Width, gif->SWidth);
    EXPECT_EQ(image.ImageDesc.Height, gif->SHeight);
    picture.pixels.assign(image.RasterBits,
                          image.RasterBits + image.ImageDesc.Width * image.ImageDesc.Height);
  }
  DGifCloseFile(gif, &error);
  return picture;
}

// What each set must be. A transparent set leaves its edges clear; a framed
// one draws every pixel, and names no transparent entry (a browser would show
// the page through it). Each style's large set is exactly twice the size.
struct Set {
  const char* name;
  int width;
  int height;
  bool transparent;
};
const Set kSets[] = {
    {"amber", 24, 40, true},    {"amber-2x", 48, 80, true},  {"led", 24, 36, false},
    {"led-2x", 48, 72, false},  {"odometer", 24, 40, false}, {"odometer-2x", 48, 80, false},
    {"sans", 24, 40, true},     {"sans-2x", 48, 80, true},   {"pixel", 10, 14, true},
    {"pixel-2x", 20, 28, true},
};

void PrintTo(const Set& set, std::ostream* out) { *out << set.name; }

// Relative luminance, 0 (black) to 1 (white), as contrast is reckoned for
// text on the web.
double Luminance(const GifColorType& c) {
  auto linear = [](int v) {
    double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(c.Red) + 0.7152 * linear(c.Green) + 0.0722 * linear(c.Blue);
}

class DigitSet : public testing::TestWithParam<Set> {};

TEST_P(DigitSet, EveryPictureDecodesAtTheSetsSizeAndReadsOnLightAndDarkPages) {
  const Set& set = GetParam();
  std::set<std::string> faces;
  for (const char* name : kNames) {
    fs::path path = fs::path(STYLES_DIR) / set.name / (std::string(name) + ".Gif");
    SCOPED_TRACE(path);
    EXPECT_EQ(Bytes(path).substr(0, 6), "GIF89a");
    Picture picture = Decode(path);
    ASSERT_EQ(picture.width, set.width);
    ASSERT_EQ(picture.height, set.height);
    ASSERT_EQ(picture.pixels.size(), static_cast<size_t>(set.width * set.height));
    for (GifByteType p : picture.pixels)
      ASSERT_LT(p, picture.colors.size()) << "index past the map";
    auto pixel = [&](int x, int y) {
      return picture.pixels[static_cast<size_t>(y * set.width + x)];
    };
    // Pixels of the figure: for a framed set, those far from the frame's
    // own colour (its top left corner, which is background in every style).
    size_t light = 0, dark = 0, drawn = 0;
    if (set.transparent) {
      ASSERT_NE(picture.transparent, NO_TRANSPARENT_COLOR) << "no transparent background";
      for (int x = 0; x < set.width; ++x) {
        EXPECT_EQ(pixel(x, 0), picture.transparent);
        EXPECT_EQ(pixel(x, set.height - 1), picture.transparent);
      }
      for (int y = 0; y < set.height; ++y) {
        EXPECT_EQ(pixel(0, y), picture.transparent);
        EXPECT_EQ(pixel(set.width - 1, y), picture.transparent);
      }
      for (GifByteType p : picture.pixels) {
        if (p == picture.transparent) continue;
        ++drawn;
        double l = Luminance(picture.colors[p]);
        light += l > 0.4;
        dark += l < 0.05;
      }
      // Some of it stands out on a white page, and some on a black one.
      EXPECT_GE(light, static_cast<size_t>(set.width)) << "nothing light: lost on a dark page";
      EXPECT_GE(dark, static_cast<size_t>(set.width)) << "nothing dark: lost on a light page";
    } else {
      EXPECT_EQ(picture.transparent, NO_TRANSPARENT_COLOR) << "a framed set shows the page through";
      double ground = Luminance(picture.colors[pixel(0, 0)]);
      for (GifByteType p : picture.pixels) drawn += Luminance(picture.colors[p]) > ground + 0.3;
    }
    // The dash, the smallest figure, draws a pixel for every other column
    // at least (three dots of the panel, at the least).
    EXPECT_GE(drawn, static_cast<size_t>(set.width / 2)) << "hardly anything drawn";
    faces.emplace(picture.pixels.begin(), picture.pixels.end());
  }
  EXPECT_EQ(faces.size(), std::size(kNames)) << "two pictures look the same";
}

INSTANTIATE_TEST_SUITE_P(Sets, DigitSet, testing::ValuesIn(kSets),
                         [](const testing::TestParamInfo<Set>& param) {
                           std::string name = param.param.name;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

// The folder that the servers serve holds the default style.
TEST(DigitPictures, TheServedFolderHoldsTheDefaultStyle) {
  for (const char* name : kNames) {
    std::string file = std::string(name) + ".Gif";
    EXPECT_EQ(Bytes(fs::path(PICTURES_DIR) / file), Bytes(fs::path(STYLES_DIR) / "amber" / file))
        << file;
  }
}

TEST(DigitPictures, TheGeneratorAlwaysGivesTheSameBytesAndExactlyTheseSets) {
  // Removed on every way out of the test, a failed assertion included.
  struct Scratch {
    fs::path path = fs::temp_directory_path() / ("digit-gifs-again-" + std::to_string(getpid()));
    ~Scratch() { fs::remove_all(path); }
  } again;
  fs::create_directories(again.path);
  std::string command = std::string("'") + GENERATOR + "' '" + again.path.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::set<std::string> made;
  for (const auto& entry : fs::directory_iterator(again.path)) {
    made.insert(entry.path().filename().string());
  }
  std::set<std::string> expected;
  for (const Set& set : kSets) expected.insert(set.name);
  EXPECT_EQ(made, expected);
  for (const Set& set : kSets) {
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(again.path / set.name)) {
      (void)entry;
      ++files;
    }
    EXPECT_EQ(files, std::size(kNames)) << set.name;
    for (const char* name : kNames) {
      fs::path file = fs::path(set.name) / (std::string(name) + ".Gif");
      EXPECT_EQ(Bytes(again.path / file), Bytes(fs::path(STYLES_DIR) / file)) << file;
    }
  }
}

}  // namespace
