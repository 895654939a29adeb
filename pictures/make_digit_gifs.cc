// Draws the counter's digit pictures and writes them as GIF89a files, one
// folder per set: OUTPUT_FOLDER/<set>/0.Gif to 9.Gif and -.Gif, every byte the
// program itself writes. Each style comes as two sets, "<style>" and
// "<style>-2x", the second drawn at twice the size for high-density screens
// (drawn again at that size, not enlarged, so that curves stay smooth).
//
// The styles:
//   amber     seven-segment figures, bevelled amber bars with a dark outline,
//             on a transparent background (the default one);
//   led       a green dot-matrix display, lit and unlit dots on a dark panel
//             (framed: neighbouring pictures join into one panel);
//   odometer  ivory figures on dark drums, shaded and squeezed towards the
//             top and bottom as a turning wheel shows them (framed);
//   sans      plain sans-serif figures, dark ink ringed by a light edge, on a
//             transparent background;
//   pixel     small blocky 3 x 5 figures with a dark outline, for tight spaces,
//             on a transparent background.
//
// A transparent style must read on light and dark pages alike, so each pairs a
// light colour with a dark one. GIF transparency is all or nothing, so a
// transparent style either has hard edges (amber, pixel) or is anti-aliased
// against a matte colour, a mid grey that suits both kinds of page (sans).
//
// Everything is computed from the constants below, so the same source always
// gives the same bytes.
//
//   make-digit-gifs OUTPUT_FOLDER
#include <fcntl.h>
#include <gif_lib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char kNames[] = "0123456789-";
constexpr double kPi = 3.14159265358979323846;

// A colour as 0xRRGGBB; kClear is the transparent background.
using Color = int32_t;
constexpr Color kClear = -1;

struct Rgb {
  double r, g, b;
};

Rgb FromHex(Color c) {
  return {static_cast<double>(c >> 16 & 0xFF), static_cast<double>(c >> 8 & 0xFF),
          static_cast<double>(c & 0xFF)};
}
Color ToHex(Rgb c) {
  auto channel = [](double v) {
    return static_cast<Color>(std::lround(std::clamp(v, 0.0, 255.0)));
  };
  return channel(c.r) << 16 | channel(c.g) << 8 | channel(c.b);
}
Rgb Mix(Rgb a, Rgb b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}
Rgb Scale(Rgb a, double t) { return {a.r * t, a.g * t, a.b * t}; }

struct Image {
  int width = 0;
  int height = 0;
  std::vector<Color> pixels;
  Image(int w, int h, Color fill)
      : width(w), height(h), pixels(static_cast<size_t>(w) * static_cast<size_t>(h), fill) {}
  Color& at(int x, int y) {
    return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
  Color at(int x, int y) const {
    return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
};

// An opaque picture whose every pixel is the mean of `color_at(px, py)` over
// samples × samples points spread evenly across it: the anti-aliasing of the
// pictures drawn from shapes.
template <typename ColorAt>
Image Averaged(int width, int height, int samples, const ColorAt& color_at) {
  Image image(width, height, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      Rgb sum{0, 0, 0};
      for (int sy = 0; sy < samples; ++sy) {
        for (int sx = 0; sx < samples; ++sx) {
          Rgb c = color_at(x + (sx + 0.5) / samples, y + (sy + 0.5) / samples);
          sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b};
        }
      }
      image.at(x, y) = ToHex(Scale(sum, 1.0 / (samples * samples)));
    }
  }
  return image;
}

// Every clear pixel within `width` pixels of a drawn one (corners included)
// takes the outline colour.
void Outline(Image& image, int width, Color outline) {
  const Image drawn = image;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (drawn.at(x, y) != kClear) continue;
      for (int dy = -width; dy <= width && image.at(x, y) == kClear; ++dy) {
        for (int dx = -width; dx <= width; ++dx) {
          int nx = x + dx;
          int ny = y + dy;
          if (nx >= 0 && nx < image.width && ny >= 0 && ny < image.height &&
              drawn.at(nx, ny) != kClear) {
            image.at(x, y) = outline;
            break;
          }
        }
      }
    }
  }
}

// ---- amber: seven-segment figures -----------------------------------------

// Segments in the usual order: a (top), b (upper right), c (lower right),
// d (bottom), e (lower left), f (upper left), g (middle).
const char* Segments(char name) {
  switch (name) {
    case '0':
      return "abcdef";
    case '1':
      return "bc";
    case '2':
      return "abdeg";
    case '3':
      return "abcdg";
    case '4':
      return "bcfg";
    case '5':
      return "acdfg";
    case '6':
      return "acdefg";
    case '7':
      return "abc";
    case '8':
      return "abcdefg";
    case '9':
      return "abcdfg";
    default:
      return "g";
  }
}

Image DrawAmber(char name, int scale) {
  const int width = 24 * scale;
  const int height = 40 * scale;
  const double half_thickness = 2.5 * scale;  // bars are 5 pixels thick
  const double gap = 0.75 * scale;            // between the ends of neighbouring bars
  // Centre lines of the bars: the lit area keeps two pixels from each edge,
  // one for the outline and one clear.
  const double margin = 2.0 * scale;
  const double left = margin + half_thickness;
  const double right = width - margin - half_thickness;
  const double top = margin + half_thickness;
  const double bottom = height - margin - half_thickness;
  const double middle = (top + bottom) / 2;
  struct Bar {
    bool horizontal;
    double x, y;         // centre
    double half_length;  // from the centre to the tip, along the bar
  };
  const Bar bars[7] = {
      {true, (left + right) / 2, top, (right - left) / 2 - gap},
      {false, right, (top + middle) / 2, (middle - top) / 2 - gap},
      {false, right, (middle + bottom) / 2, (bottom - middle) / 2 - gap},
      {true, (left + right) / 2, bottom, (right - left) / 2 - gap},
      {false, left, (middle + bottom) / 2, (bottom - middle) / 2 - gap},
      {false, left, (top + middle) / 2, (middle - top) / 2 - gap},
      {true, (left + right) / 2, middle, (right - left) / 2 - gap},
  };
  // The fill, shaded in bands from light amber at the top to deep orange.
  const Color shades[] = {0xFFD24A, 0xFFC030, 0xFFAE1C, 0xFA9A10, 0xF28608, 0xE67202};
  constexpr int kShades = 6;
  Image image(width, height, kClear);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double px = x + 0.5;
      double py = y + 0.5;
      for (const char* s = Segments(name); *s != '\0'; ++s) {
        // A bar is a hexagon: full thickness along its length, its ends cut
        // at 45 degrees so that neighbouring bars meet in a mitre.
        const Bar& bar = bars[*s - 'a'];
        double along = std::fabs(bar.horizontal ? px - bar.x : py - bar.y);
        double across = std::fabs(bar.horizontal ? py - bar.y : px - bar.x);
        if (across < half_thickness && along + across <= bar.half_length) {
          int shade = std::clamp((y - 2 * scale) * kShades / (height - 4 * scale), 0, kShades - 1);
          image.at(x, y) = shades[shade];
        }
      }
    }
  }
  Outline(image, scale, 0x2A1400);
  return image;
}

// ---- bitmap figures: led and pixel ------------------------------------------

// 5 x 7 dot-matrix figures, a row a string, '#' lit.
const char* const* DotMatrix(char name) {
  static const char* const kFigures[11][7] = {
      {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."},
      {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."},
      {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"},
      {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."},
      {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."},
      {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."},
      {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."},
      {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."},
      {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."},
      {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."},
      {".....", ".....", ".....", ".###.", ".....", ".....", "....."},
  };
  return name == '-' ? kFigures[10] : kFigures[name - '0'];
}

// 3 x 5 figures for the small set.
const char* const* Tiny(char name) {
  static const char* const kFigures[11][5] = {
      {"###", "#.#", "#.#", "#.#", "###"}, {".#.", "##.", ".#.", ".#.", "###"},
      {"###", "..#", "###", "#..", "###"}, {"###", "..#", ".##", "..#", "###"},
      {"#.#", "#.#", "###", "..#", "..#"}, {"###", "#..", "###", "..#", "###"},
      {"###", "#..", "###", "#.#", "###"}, {"###", "..#", "..#", ".#.", ".#."},
      {"###", "#.#", "###", "#.#", "###"}, {"###", "#.#", "###", "..#", "###"},
      {"...", "...", "###", "...", "..."},
  };
  return name == '-' ? kFigures[10] : kFigures[name - '0'];
}

// A dot-matrix panel. The dots sit on a pitch of 4 pixels; the columns at the
// left and right edges are half dots, always unlit, which join with the
// neighbouring picture's into whole ones, so a row of pictures reads as one
// display. One unlit row above the figure and one below.
Image DrawLed(char name, int scale) {
  const double pitch = 4.0 * scale;
  const double radius = 1.55 * scale;
  const int columns = 7;  // centres at 0, pitch, .. 6 pitch: the first and last are halves
  const int rows = 9;
  const int width = static_cast<int>(pitch) * (columns - 1);
  const int height = static_cast<int>(pitch) * rows;
  const Rgb panel = FromHex(0x0B100C);
  const Rgb unlit = FromHex(0x1F3324);
  const Rgb lit = FromHex(0x6DFF7A);
  const Rgb core = FromHex(0xE4FFE6);
  const char* const* figure = DotMatrix(name);
  auto is_lit = [&](int column, int row) {
    return column >= 1 && column <= 5 && row >= 1 && row <= 7 && figure[row - 1][column - 1] == '#';
  };
  constexpr int kSamples = 4;  // per pixel and axis
  return Averaged(width, height, kSamples, [&](double px, double py) {
    int column = static_cast<int>(std::lround(px / pitch));
    int row = static_cast<int>(std::floor(py / pitch));
    double dx = px - column * pitch;
    double dy = py - (row + 0.5) * pitch;
    double d = std::sqrt(dx * dx + dy * dy) / radius;
    if (d < 1) {
      // A lit dot is brightest at its centre, as a lamp seen through a lens.
      return is_lit(column, row) ? Mix(core, lit, std::min(1.0, d * 1.6)) : unlit;
    }
    if (is_lit(column, row) && d < 1.5) {
      return Mix(panel, lit, 0.22 * (1.5 - d) / 0.5);  // a little glow around it
    }
    return panel;
  });
}

// Solid 2 x 2 blocks (4 x 4 in the large set), ringed by a dark outline, with
// one clear pixel beyond it on every side.
Image DrawPixel(char name, int scale) {
  const int block = 2 * scale;
  const int border = 2 * scale;  // outline and clear margin
  const int width = 3 * block + 2 * border;
  const int height = 5 * block + 2 * border;
  const char* const* figure = Tiny(name);
  Image image(width, height, kClear);
  for (int y = 0; y < height - 2 * border; ++y) {
    for (int x = 0; x < width - 2 * border; ++x) {
      if (figure[y / block][x / block] == '#') {
        // The top half of each figure a little lighter, as lit from above.
        image.at(x + border, y + border) = y < 5 * block / 2 ? 0x9BEBFF : 0x5CCBF2;
      }
    }
  }
  Outline(image, scale, 0x0B1E3A);
  return image;
}

// ---- stroked figures: sans and odometer ------------------------------------

// The figures as strokes of a pen in a box 10 units wide and 16 high, y
// downwards: straight lines and arcs of ellipses (angles in degrees,
// clockwise on the screen from the positive x axis).
struct Stroke {
  bool arc;
  double a, b, c, d;  // line: from (a, b) to (c, d); arc: centre (a, b), radii c, d
  double from, to;    // arc: the angles it runs between
};

Stroke Line(double x0, double y0, double x1, double y1) { return {false, x0, y0, x1, y1, 0, 0}; }
Stroke Arc(double cx, double cy, double rx, double ry, double from, double to) {
  return {true, cx, cy, rx, ry, from, to};
}

std::vector<Stroke> Strokes(char name) {
  switch (name) {
    case '0':
      return {Arc(5, 5, 5, 5, 180, 360), Line(10, 5, 10, 11), Arc(5, 11, 5, 5, 0, 180),
              Line(0, 11, 0, 5)};
    case '1':
      return {Line(6, 0, 6, 16), Line(6, 0, 1.8, 3.4)};
    case '2':
      return {Arc(5, 4.8, 4.8, 4.8, 195, 395), Line(8.68, 7.89, 0, 16), Line(0, 16, 10, 16)};
    case '3':
      return {Arc(5, 4, 4.4, 4, 205, 450), Arc(5, 11.6, 5, 4.4, 270, 520), Line(3.2, 8, 5, 8)};
    case '4':
      return {Line(7.6, 16, 7.6, 0), Line(7.6, 0, 0, 11), Line(0, 11, 10, 11)};
    case '5':
      return {Line(9.4, 0, 1.4, 0), Line(1.4, 0, 0.8, 7.2), Arc(5, 10.9, 5, 5.1, 230, 515)};
    case '6':
      return {Arc(5, 11, 5, 5, 0, 360), Arc(10.5, 11, 10.5, 11, 180, 248)};
    case '7':
      return {Line(0, 0, 10, 0), Line(10, 0, 3.6, 16)};
    case '8':
      return {Arc(5, 3.9, 4.3, 3.9, 0, 360), Arc(5, 11.85, 5, 4.15, 0, 360)};
    case '9':
      return {Arc(5, 5, 5, 5, 0, 360), Arc(-0.5, 5, 10.5, 11, 0, 68)};
    default:
      return {Line(1.5, 9, 8.5, 9)};
  }
}

struct Segment {
  double x0, y0, x1, y1;
};

// The strokes as straight pieces, placed in pixels: the box's left edge at
// `left`, its top at `top`, `sx` and `sy` pixels to the unit.
std::vector<Segment> Place(const std::vector<Stroke>& strokes, double left, double top, double sx,
                           double sy) {
  std::vector<Segment> segments;
  for (const Stroke& s : strokes) {
    if (!s.arc) {
      segments.push_back({left + s.a * sx, top + s.b * sy, left + s.c * sx, top + s.d * sy});
      continue;
    }
    constexpr int kPieces = 48;
    double px = 0, py = 0;
    for (int i = 0; i <= kPieces; ++i) {
      double angle = (s.from + (s.to - s.from) * i / kPieces) * kPi / 180;
      double x = left + (s.a + s.c * std::cos(angle)) * sx;
      double y = top + (s.b + s.d * std::sin(angle)) * sy;
      if (i > 0) segments.push_back({px, py, x, y});
      px = x;
      py = y;
    }
  }
  return segments;
}

double Distance(const std::vector<Segment>& segments, double x, double y) {
  double best = 1e9;
  for (const Segment& s : segments) {
    double dx = s.x1 - s.x0;
    double dy = s.y1 - s.y0;
    double length2 = dx * dx + dy * dy;
    double t =
        length2 > 0 ? std::clamp(((x - s.x0) * dx + (y - s.y0) * dy) / length2, 0.0, 1.0) : 0;
    double ex = x - (s.x0 + t * dx);
    double ey = y - (s.y0 + t * dy);
    best = std::min(best, ex * ex + ey * ey);
  }
  return std::sqrt(best);
}

constexpr int kStrokeSamples = 4;  // per pixel and axis, for the anti-aliasing

// Dark ink, a light edge around it, and beyond that the background. The
// pixels that the edge touches at all are blended against the matte colour;
// the rest are clear.
Image DrawSans(char name, int scale) {
  const int width = 24 * scale;
  const int height = 40 * scale;
  const double ink = 1.7 * scale;   // half the ink's width
  const double edge = 1.0 * scale;  // the light edge's width
  const double margin = 2.0 * scale + ink + edge;
  const Rgb ink_color = FromHex(0x1C2B45);
  const Rgb edge_color = FromHex(0xF6F7FA);
  const Rgb matte = FromHex(0x8A919E);
  std::vector<Segment> segments =
      Place(Strokes(name), margin, margin, (width - 2 * margin) / 10, (height - 2 * margin) / 16);
  Image image(width, height, kClear);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int inked = 0;
      int edged = 0;
      for (int sy = 0; sy < kStrokeSamples; ++sy) {
        for (int sx = 0; sx < kStrokeSamples; ++sx) {
          double d =
              Distance(segments, x + (sx + 0.5) / kStrokeSamples, y + (sy + 0.5) / kStrokeSamples);
          inked += d < ink;
          edged += d < ink + edge;
        }
      }
      if (edged == 0) continue;
      constexpr double kAll = kStrokeSamples * kStrokeSamples;
      Rgb c = Mix(matte, edge_color, edged / kAll);
      c = Mix(c, ink_color, inked / kAll);
      image.at(x, y) = ToHex(c);
    }
  }
  return image;
}

// A drum seen through its window: the figure lies on the cylinder, so it is
// squeezed and darkened towards the top and bottom, where the wheel turns
// away, and a soft shine runs across the drum above its middle. A dark rim at
// each side parts it from the next wheel. Framed: every pixel is drawn.
Image DrawOdometer(char name, int scale) {
  const int width = 24 * scale;
  const int height = 40 * scale;
  const double view = 62 * kPi / 180;  // of the wheel, seen above and below its middle
  const double radius = height / 2.0 / std::sin(view);  // the wheel's, in pixels
  const double rim = 1.0 * scale;
  const double stroke = 1.7 * scale;  // half the figure's stroke width
  const double margin_x = rim + 2.6 * scale + stroke;
  const double half_figure = 15.0 * scale;  // on the unrolled drum, from the middle
  const Rgb drum = FromHex(0x2E3036);
  const Rgb shine = FromHex(0x62666F);
  const Rgb ivory = FromHex(0xF5EFDA);
  const Rgb rim_color = FromHex(0x08080A);
  // The figure is laid out flat on the unrolled drum, whose coordinate u
  // runs along the surface, in pixels, from the window's middle.
  std::vector<Segment> segments = Place(Strokes(name), margin_x, -half_figure,
                                        (width - 2 * margin_x) / 10, 2 * half_figure / 16);
  return Averaged(width, height, kStrokeSamples, [&](double px, double py) {
    double angle = std::asin(std::clamp((py - height / 2.0) / radius, -1.0, 1.0));
    double u = radius * angle;
    double light = 0.3 + 0.7 * std::cos(angle) * std::cos(angle);
    double h = angle / view;  // -1 at the top of the window, 1 at the bottom
    Rgb c = Mix(drum, shine, 0.7 * std::max(0.0, 1 - std::fabs(h + 0.3) * 2.4));
    if (Distance(segments, px, u) < stroke) c = ivory;
    c = Scale(c, light);
    if (px < rim || px > width - rim) c = rim_color;
    return c;
  });
}

// ---- the sets, and the files ------------------------------------------------

struct Style {
  const char* name;
  Image (*draw)(char name, int scale);
};

const Style kStyles[] = {
    {"amber", DrawAmber}, {"led", DrawLed},     {"odometer", DrawOdometer},
    {"sans", DrawSans},   {"pixel", DrawPixel},
};

// A set's pictures, drawn, with the colours reduced where one of them has
// more than a GIF holds: every channel of every picture of the set loses the
// same low bits, so that the same colour stays the same from one picture to
// the next (a framed style's background runs on across a row of them).
std::vector<Image> DrawSet(const Style& style, int scale) {
  std::vector<Image> set;
  for (const char* n = kNames; *n != '\0'; ++n) set.push_back(style.draw(*n, scale));
  for (int dropped = 0; dropped < 8; ++dropped) {
    auto reduce = [dropped](Color c) {
      if (c == kClear || dropped == 0) return c;
      const int levels = (1 << (8 - dropped)) - 1;
      auto channel = [&](int v) { return (v >> dropped) * 255 / levels; };
      return channel(c >> 16 & 0xFF) << 16 | channel(c >> 8 & 0xFF) << 8 | channel(c & 0xFF);
    };
    bool fits = true;
    std::vector<Image> reduced = set;
    for (Image& image : reduced) {
      std::map<Color, int> colors;
      for (Color& c : image.pixels) colors[c = reduce(c)] = 0;
      fits = fits && colors.size() <= 256;
    }
    if (fits) return reduced;
  }
  return set;  // not reached: one bit a channel gives 8 colours
}

// Writes the picture with a colour map of its own: the transparent entry
// first where there is one, then the colours in the order the rows meet them.
bool WriteGif(const std::string& path, const Image& image) {
  std::vector<Color> order;
  std::map<Color, int> index;
  bool transparent = false;
  for (Color c : image.pixels) transparent = transparent || c == kClear;
  if (transparent) {
    index[kClear] = 0;
    order.push_back(0xFFFFFF);  // shown as white where transparency is ignored
  }
  for (Color c : image.pixels) {
    if (index.emplace(c, static_cast<int>(order.size())).second) order.push_back(c);
  }
  if (order.size() > 256) return false;
  int bits = 1;
  while ((1u << bits) < order.size()) ++bits;
  std::vector<GifColorType> colors(size_t{1} << bits, GifColorType{0, 0, 0});
  for (size_t i = 0; i < order.size(); ++i) {
    colors[i] = {static_cast<GifByteType>(order[i] >> 16 & 0xFF),
                 static_cast<GifByteType>(order[i] >> 8 & 0xFF),
                 static_cast<GifByteType>(order[i] & 0xFF)};
  }
  std::vector<GifPixelType> row(static_cast<size_t>(image.width));
  // Opened here rather than by giflib, so that the web server may read it.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  int error = 0;
  GifFileType* gif = EGifOpenFileHandle(fd, &error);
  if (gif == nullptr) {
    close(fd);
    return false;
  }
  ColorMapObject* map = GifMakeMapObject(1 << bits, colors.data());
  EGifSetGifVersion(gif, true);
  bool ok =
      map != nullptr && EGifPutScreenDesc(gif, image.width, image.height, bits, 0, map) == GIF_OK;
  if (ok && transparent) {
    // Only a picture with a clear background says which entry is clear: a
    // framed one has none.
    GraphicsControlBlock control = {DISPOSAL_UNSPECIFIED, false, 0, 0};
    GifByteType extension[4];
    size_t length = EGifGCBToExtension(&control, extension);
    ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension) ==
         GIF_OK;
  }
  ok = ok && EGifPutImageDesc(gif, 0, 0, image.width, image.height, false, nullptr) == GIF_OK;
  for (int y = 0; ok && y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      row[static_cast<size_t>(x)] = static_cast<GifPixelType>(index[image.at(x, y)]);
    }
    ok = EGifPutLine(gif, row.data(), image.width) == GIF_OK;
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
  for (const Style& style : kStyles) {
    for (int scale : {1, 2}) {
      std::string folder = std::string(argv[1]) + "/" + style.name + (scale == 2 ? "-2x" : "");
      if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "make-digit-gifs: could not make %s\n", folder.c_str());
        return 1;
      }
      std::vector<Image> set = DrawSet(style, scale);
      for (size_t i = 0; i < set.size(); ++i) {
        std::string path = folder + "/" + kNames[i] + ".Gif";
        if (!WriteGif(path, set[i])) {
          fprintf(stderr, "make-digit-gifs: could not write %s\n", path.c_str());
          return 1;
        }
      }
    }
  }
  return 0;
}
