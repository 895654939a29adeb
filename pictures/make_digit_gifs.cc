// Draws the counter's digit pictures and writes them as GIF89a files:
// "0.Gif" to "9.Gif" and "-.Gif", every byte the program itself writes.
//
// Each glyph is a seven-segment figure, the face of a mechanical or LED
// counter: bevelled amber bars shaded from light at the top to deep at the
// bottom, ringed by a one-pixel dark outline so that they read on light and
// dark pages alike, on a transparent background. No anti-aliasing: GIF
// transparency is all or nothing, and soft edges would leave a halo.
//
// Everything is computed from the constants below, so the same source always
// gives the same bytes.
//
//   make-digit-gifs OUTPUT_FOLDER
#include <fcntl.h>
#include <gif_lib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kWidth = 24;
constexpr int kHeight = 40;
constexpr double kHalfThickness = 2.5;  // bars are 5 pixels thick
constexpr double kGap = 0.75;           // between the ends of neighbouring bars
// Centre lines of the bars: the lit area runs from 2 to kWidth - 2 across and
// 2 to kHeight - 2 down, leaving one pixel for the outline and one clear.
constexpr double kLeft = 2 + kHalfThickness;
constexpr double kRight = kWidth - 2 - kHalfThickness;
constexpr double kTop = 2 + kHalfThickness;
constexpr double kBottom = kHeight - 2 - kHalfThickness;
constexpr double kMiddle = (kTop + kBottom) / 2;

// Palette indexes.
constexpr GifPixelType kClear = 0;
constexpr GifPixelType kOutline = 1;
constexpr GifPixelType kFillFirst = 2;  // kFillFirst .. kFillFirst + kShades - 1, top to bottom
constexpr int kShades = 6;

struct Bar {
  bool horizontal;
  double x, y;         // centre
  double half_length;  // from the centre to the tip, along the bar
};

// Segments in the usual order: a (top), b (upper right), c (lower right),
// d (bottom), e (lower left), f (upper left), g (middle).
const std::array<Bar, 7> kBars = {{
    {true, (kLeft + kRight) / 2, kTop, (kRight - kLeft) / 2 - kGap},
    {false, kRight, (kTop + kMiddle) / 2, (kMiddle - kTop) / 2 - kGap},
    {false, kRight, (kMiddle + kBottom) / 2, (kBottom - kMiddle) / 2 - kGap},
    {true, (kLeft + kRight) / 2, kBottom, (kRight - kLeft) / 2 - kGap},
    {false, kLeft, (kMiddle + kBottom) / 2, (kBottom - kMiddle) / 2 - kGap},
    {false, kLeft, (kTop + kMiddle) / 2, (kMiddle - kTop) / 2 - kGap},
    {true, (kLeft + kRight) / 2, kMiddle, (kRight - kLeft) / 2 - kGap},
}};

struct Glyph {
  char name;
  const char* segments;
};

const Glyph kGlyphs[] = {
    {'0', "abcdef"}, {'1', "bc"},  {'2', "abdeg"},   {'3', "abcdg"},  {'4', "bcfg"}, {'5', "acdfg"},
    {'6', "acdefg"}, {'7', "abc"}, {'8', "abcdefg"}, {'9', "abcdfg"}, {'-', "g"},
};

// A bar is a hexagon: full thickness along its length, its ends cut at 45
// degrees so that neighbouring bars meet in a mitre.
bool InBar(const Bar& bar, double px, double py) {
  double along = bar.horizontal ? px - bar.x : py - bar.y;
  double across = bar.horizontal ? py - bar.y : px - bar.x;
  if (along < 0) along = -along;
  if (across < 0) across = -across;
  return across < kHalfThickness && along + across <= bar.half_length;
}

using Canvas = std::array<std::array<GifPixelType, kWidth>, kHeight>;

Canvas Draw(const Glyph& glyph) {
  Canvas canvas{};
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      for (const char* s = glyph.segments; *s != '\0'; ++s) {
        if (InBar(kBars[static_cast<size_t>(*s - 'a')], x + 0.5, y + 0.5)) {
          int shade = (y - 2) * kShades / (kHeight - 4);
          canvas[static_cast<size_t>(y)][static_cast<size_t>(x)] =
              static_cast<GifPixelType>(kFillFirst + shade);
        }
      }
    }
  }
  // Outline: every clear pixel that touches a lit one, corners included.
  Canvas outlined = canvas;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      if (canvas[static_cast<size_t>(y)][static_cast<size_t>(x)] != kClear) continue;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          int nx = x + dx;
          int ny = y + dy;
          if (nx >= 0 && nx < kWidth && ny >= 0 && ny < kHeight &&
              canvas[static_cast<size_t>(ny)][static_cast<size_t>(nx)] >= kFillFirst) {
            outlined[static_cast<size_t>(y)][static_cast<size_t>(x)] = kOutline;
          }
        }
      }
    }
  }
  return outlined;
}

bool WriteGif(const std::string& path, Canvas& canvas) {
  // Eight entries: clear (shown as white where transparency is ignored),
  // outline, and the fill shades from light amber to deep orange.
  const GifColorType colors[8] = {
      {0xFF, 0xFF, 0xFF}, {0x2A, 0x14, 0x00}, {0xFF, 0xD2, 0x4A}, {0xFF, 0xC0, 0x30},
      {0xFF, 0xAE, 0x1C}, {0xFA, 0x9A, 0x10}, {0xF2, 0x86, 0x08}, {0xE6, 0x72, 0x02},
  };
  static_assert(kFillFirst + kShades == 8, "the palette holds every shade");
  // Opened here rather than by giflib, so that the web server may read it.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  int error = 0;
  GifFileType* gif = EGifOpenFileHandle(fd, &error);
  if (gif == nullptr) {
    close(fd);
    return false;
  }
  ColorMapObject* map = GifMakeMapObject(8, colors);
  GraphicsControlBlock control = {DISPOSAL_UNSPECIFIED, false, 0, kClear};
  GifByteType extension[4];
  size_t extension_length = EGifGCBToExtension(&control, extension);
  EGifSetGifVersion(gif, true);
  bool ok = map != nullptr && EGifPutScreenDesc(gif, kWidth, kHeight, 8, kClear, map) == GIF_OK &&
            EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(extension_length),
                             extension) == GIF_OK &&
            EGifPutImageDesc(gif, 0, 0, kWidth, kHeight, false, nullptr) == GIF_OK;
  for (int y = 0; ok && y < kHeight; ++y) {
    ok = EGifPutLine(gif, canvas[static_cast<size_t>(y)].data(), kWidth) == GIF_OK;
  }
  GifFreeMapObject(map);
  if (EGifCloseFile(gif, &error) != GIF_OK) ok = false;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make-digit-gifs OUTPUT_FOLDER\n");
    return 2;
  }
  for (const Glyph& glyph : kGlyphs) {
    Canvas canvas = Draw(glyph);
    std::string path = std::string(argv[1]) + "/" + glyph.name + ".Gif";
    if (!WriteGif(path, canvas)) {
      fprintf(stderr, "make-digit-gifs: could not write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
