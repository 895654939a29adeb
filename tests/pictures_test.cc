// The digit pictures as built: what a browser needs of them, and that the
// generator always gives the same bytes.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
    const SavedImage& image = gif->SavedImages[0];
    EXPECT_EQ(image.ImageDesc.Width, gif->SWidth);
    EXPECT_EQ(image.ImageDesc.Height, gif->SHeight);
    picture.pixels.assign(image.RasterBits,
                          image.RasterBits + image.ImageDesc.Width * image.ImageDesc.Height);
  }
  DGifCloseFile(gif, &error);
  return picture;
}

TEST(DigitPictures, OneTransparentGif89aOfOneSizeForEveryByteTheProgramWrites) {
  std::set<std::string> faces;
  for (const char* name : kNames) {
    fs::path path = fs::path(PICTURES_DIR) / (std::string(name) + ".Gif");
    SCOPED_TRACE(path);
    EXPECT_EQ(Bytes(path).substr(0, 6), "GIF89a");
    Picture picture = Decode(path);
    EXPECT_EQ(picture.width, 24);
    EXPECT_EQ(picture.height, 40);
    ASSERT_NE(picture.transparent, NO_TRANSPARENT_COLOR) << "no transparent background";
    ASSERT_EQ(picture.pixels.size(), 24u * 40u);
    // The edges are background; the glyph is drawn within them.
    for (int x = 0; x < 24; ++x) {
      EXPECT_EQ(picture.pixels[static_cast<size_t>(x)], picture.transparent);
      EXPECT_EQ(picture.pixels[static_cast<size_t>(39 * 24 + x)], picture.transparent);
    }
    size_t drawn = 0;
    for (GifByteType p : picture.pixels) drawn += p != picture.transparent;
    EXPECT_GT(drawn, 40u) << "hardly anything drawn";
    faces.emplace(picture.pixels.begin(), picture.pixels.end());
  }
  EXPECT_EQ(faces.size(), std::size(kNames)) << "two pictures look the same";
}

TEST(DigitPictures, TheGeneratorAlwaysGivesTheSameBytes) {
  // Removed on every way out of the test, a failed assertion included.
  struct Scratch {
    fs::path path = fs::temp_directory_path() / ("digit-gifs-again-" + std::to_string(getpid()));
    ~Scratch() { fs::remove_all(path); }
  } again;
  fs::create_directories(again.path);
  std::string command = std::string("'") + GENERATOR + "' '" + again.path.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (const char* name : kNames) {
    std::string file = std::string(name) + ".Gif";
    EXPECT_EQ(Bytes(again.path / file), Bytes(fs::path(PICTURES_DIR) / file)) << file;
  }
}

}  // namespace
