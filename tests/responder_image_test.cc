// hit-counter-fcgi answering /hit-counter.svg: the SVG image of the value
// each request counted, among fragment requests and per-hit runs of the same
// file; its failures; a switch of the pictures; an answer far larger than a
// record, to a reader slower than the socket. The responder runs as the
// package runs it, on the package's layout of the counter's directory.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fcgi_stream.h"
#include "files.h"
#include "markup.h"
#include "process.h"
#include "responder_rig.h"
#include "svg_check.h"

namespace {

namespace fs = std::filesystem;
using fcgi_stream::AnswerOf;
using responder_rig::Ask;
using responder_rig::Connect;
using responder_rig::ExpectEachHitCountedOnce;
using responder_rig::kCounter;
using responder_rig::kDirectory;
using responder_rig::kFragmentHeaders;
using responder_rig::OneSocketResponder;
using responder_rig::ReadAnswer;
using responder_rig::SendAll;
using responder_rig::SetUpCounter;
using responder_rig::ShownBy;
using namespace testing_support;

const fs::path kPictures = RESPONDER_PICTURES;

// As root, every case runs the responder and the per-hit runs as the
// package's accounts, and skips where it cannot have them.
class ResponderImage : public responder_rig::PackageAccountsTest {};

// Makes `directory` anew as the package installs its pictures: the tests'
// own (root's, as root), 0755, which the responder's account may enter and
// read whatever the tests' umask.
void MakePicturesDirectory(const fs::path& directory) {
  fs::remove_all(directory);
  fs::create_directories(directory);
  fs::permissions(directory, static_cast<fs::perms>(0755));
}

// A set of digit pictures in `directory` (made anew, open to every
// account to read, each picture 0644): "0" to "9" and "-", each `base`
// wide and more for each digit, of `filler` bytes beyond their header.
std::map<char, std::string> MakePictures(const fs::path& directory, int base = 10,
                                         size_t filler = 20) {
  MakePicturesDirectory(directory);
  std::map<char, std::string> files;
  const std::string names = "0123456789-";
  for (size_t i = 0; i < names.size(); ++i) {
    std::string bytes(filler, static_cast<char>(base + static_cast<int>(i)));
    files[names[i]] = FakeGif(base + static_cast<int>(i), 30 + static_cast<int>(i), bytes);
    const fs::path picture = directory / (std::string(1, names[i]) + ".Gif");
    WriteFile(picture, files[names[i]]);
    fs::permissions(picture, static_cast<fs::perms>(0644));
  }
  return files;
}

// The picture of a responder's image answer.
std::optional<ParsedSvg> ImageOf(const fcgi_stream::Answer& answer) {
  return testing_support::ImageOf(answer.stdout_text);
}

// Whether `svg` is the row of `text`'s pictures out of `files`, a byte
// with none the placeholder, the 0 picture's size.
void ExpectRow(const ParsedSvg& svg, const std::string& text,
               const std::map<char, std::string>& files) {
  EXPECT_EQ(svg.title, text);
  ASSERT_EQ(svg.cells.size(), text.size());
  long long x = 0, tallest = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const SvgCell& cell = svg.cells[i];
    auto file = files.find(text[i]);
    EXPECT_EQ(cell.image, file != files.end()) << i;
    if (file != files.end()) {
      EXPECT_EQ(cell.bytes, file->second) << i;
    }
    const std::string& shape = file != files.end() ? file->second : files.at('0');
    EXPECT_EQ(cell.x, x);
    EXPECT_EQ(cell.width,
              static_cast<unsigned char>(shape[6]) | static_cast<unsigned char>(shape[7]) << 8);
    EXPECT_EQ(cell.height, static_cast<unsigned char>(shape[8]));
    x += cell.width;
    tallest = std::max(tallest, cell.height);
  }
  EXPECT_EQ(svg.width, x);
  EXPECT_EQ(svg.height, tallest);
}

// The number an image answer shows: its title, or -1 where that is no
// number (a failure picture's message), read without throwing from the
// threads that ask.
long long ShownByImage(const fcgi_stream::Answer& answer) {
  std::optional<ParsedSvg> svg = ImageOf(answer);
  if (!svg) return -1;
  const std::string& title = svg->title;
  long long number = -1;
  const auto [end, error] = std::from_chars(title.data(), title.data() + title.size(), number);
  return error == std::errc() && end == title.data() + title.size() ? number : -1;
}

TEST_F(ResponderImage, AnswersTheImageAndHeadCountsNothing) {
  SetUpCounter("41");
  const std::map<char, std::string> files = MakePictures(kPictures);
  OneSocketResponder responder;
  // Kept open: an image request, its HEAD, a fragment request, the image again.
  int fd = Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, fcgi_stream::GetImage(1, "GET", true)));
  fcgi_stream::Answer first = AnswerOf(ReadAnswer(fd, 1), 1);
  EXPECT_EQ(first.app_status, 0u);
  if (auto svg = ImageOf(first)) ExpectRow(*svg, "41", files);
  ASSERT_TRUE(SendAll(fd, fcgi_stream::GetImage(2, "HEAD", true)));
  EXPECT_EQ(AnswerOf(ReadAnswer(fd, 2), 2).stdout_text, kImageHeaders);
  EXPECT_EQ(ReadFile(kCounter), "42") << "a HEAD request counted a hit";
  ASSERT_TRUE(SendAll(fd, fcgi_stream::Get(3, "GET", true)));
  EXPECT_EQ(AnswerOf(ReadAnswer(fd, 3), 3).stdout_text, kFragmentHeaders + ElementsOf("42"));
  ASSERT_TRUE(SendAll(fd, fcgi_stream::GetImage(4, "GET", true)));
  if (auto svg = ImageOf(AnswerOf(ReadAnswer(fd, 4), 4))) ExpectRow(*svg, "43", files);
  close(fd);
  // A byte with no picture: the placeholder.
  WriteFile(kCounter, "4x");
  if (auto svg = ImageOf(Ask(fcgi_stream::GetImage(1)))) ExpectRow(*svg, "4x", files);
  EXPECT_EQ(ReadFile(kCounter), "5");
  RunResult stopped = responder.Stop();
  EXPECT_EQ(stopped.err, "");
}

// Image requests, fragment requests and per-hit runs at once: each hit
// counted once, each shows its own number, the image the k-th value of its
// batch as the fragment's k-th request does.
TEST_F(ResponderImage, ImageRequestsCountExactlyAmongTheOthers) {
  SetUpCounter("1000");
  MakePictures(kPictures);
  OneSocketResponder responder;
  ExpectEachHitCountedOnce(1000, 16, 20, 16, [](int i, int k) {
    const bool image = (i + k) % 2 == 0;
    fcgi_stream::Answer answer = Ask(image ? fcgi_stream::GetImage(1) : fcgi_stream::Get(1, "GET"));
    const long long number = image ? ShownByImage(answer) : ShownBy(answer);
    return answer.app_status == 0 ? number : -1;
  });
  EXPECT_EQ(responder.Stop().err, "");
}

// A failing hit, and pictures that cannot be read: the failure picture
// with its message, app status 1, the cause logged; never the count lost.
TEST_F(ResponderImage, FailuresGetTheFailurePicture) {
  const std::string four = (kPictures / "4.Gif").string();
  struct Case {
    const char* what;
    std::function<void()> fault;
    const char* message;
    std::string logged;
    std::string after;
  };
  const Case cases[] = {
      {"a counter file that the account may not write",
       [] { ASSERT_EQ(chmod(kCounter.c_str(), 0444), 0); }, kRewriteOpenFailed,
       "hit-counter-fcgi: " + kDirectory.string(), "41"},
      {"a picture that the account may not read", [&] { ASSERT_EQ(chmod(four.c_str(), 0), 0); },
       kPictureFailed, "hit-counter-fcgi: " + four + ": " + strerror(EACCES) + "\n", "42"},
      {"a picture that is no GIF", [&] { WriteFile(four, "GIF"); }, kPictureFailed,
       "hit-counter-fcgi: " + four + ": not a GIF picture\n", "42"},
      {"a FIFO at a picture's name",
       [&] {
         fs::remove(four);
         ASSERT_EQ(mkfifo(four.c_str(), 0666), 0);
       },
       kPictureFailed, "hit-counter-fcgi: " + four + ": not a regular file\n", "42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!RunningAsRoot() && std::string(c.what).find("may not") != std::string::npos) continue;
    SetUpCounter("41");
    MakePictures(kPictures);
    OneSocketResponder responder;
    c.fault();
    fcgi_stream::Answer answer = Ask(fcgi_stream::GetImage(1));
    EXPECT_EQ(answer.app_status, 1u);
    if (auto svg = ImageOf(answer)) {
      EXPECT_EQ(svg->text, c.message);
      EXPECT_TRUE(svg->cells.empty());
    }
    EXPECT_EQ(ReadFile(kCounter), c.after);
    RunResult stopped = responder.Stop();
    EXPECT_EQ(stopped.err.rfind(c.logged, 0), 0u) << stopped.err;
  }
}

// Pictures swapped between two requests, as update-alternatives switches
// the links: the next request shows the new ones; so does a picture
// written over in place, one taken away (the placeholder) and one put back.
TEST_F(ResponderImage, ASwitchOfThePicturesIsSeenByTheNextRequest) {
  SetUpCounter("40");
  const fs::path styles = kPictures.string() + "-styles";
  MakePicturesDirectory(styles);
  const std::map<char, std::string> first = MakePictures(styles / "first", 10);
  const std::map<char, std::string> second = MakePictures(styles / "second", 20);
  MakePicturesDirectory(kPictures);
  auto point = [&](const char* style) {
    for (const auto& [name, bytes] : first) {
      const std::string file = std::string(1, name) + ".Gif";
      fs::create_symlink(styles / style / file, kPictures / (file + ".new"));
      fs::rename(kPictures / (file + ".new"), kPictures / file);
    }
  };
  point("first");
  OneSocketResponder responder;
  if (auto svg = ImageOf(Ask(fcgi_stream::GetImage(1)))) ExpectRow(*svg, "40", first);
  point("second");
  if (auto svg = ImageOf(Ask(fcgi_stream::GetImage(1)))) ExpectRow(*svg, "41", second);
  // The same size, written over in place.
  std::map<char, std::string> changed = second;
  changed['4'] = FakeGif(21, 33, std::string(20, 'z'));
  ASSERT_EQ(changed['4'].size(), second.at('4').size());
  WriteFile(styles / "second" / "4.Gif", changed['4']);
  if (auto svg = ImageOf(Ask(fcgi_stream::GetImage(1)))) ExpectRow(*svg, "42", changed);
  fs::remove(kPictures / "4.Gif");
  changed.erase('4');
  if (auto svg = ImageOf(Ask(fcgi_stream::GetImage(1)))) ExpectRow(*svg, "43", changed);
  fs::create_symlink(styles / "first" / "4.Gif", kPictures / "4.Gif");
  changed['4'] = first.at('4');
  if (auto svg = ImageOf(Ask(fcgi_stream::GetImage(1)))) ExpectRow(*svg, "44", changed);
  EXPECT_EQ(responder.Stop().err, "");
  fs::remove_all(styles);
}

// The largest answer (eleven pictures of the most bytes taken: four
// records' worth) to a reader that takes its time, on a connection kept
// for a second request, while other connections are answered.
TEST_F(ResponderImage, ALargeAnswerReachesASlowReaderWhole) {
  SetUpCounter("-2147483648");
  const std::map<char, std::string> files =
      MakePictures(kPictures, 300, 16 * 1024 - 14);  // the largest taken
  OneSocketResponder responder;
  int slow = Connect();
  ASSERT_GE(slow, 0);
  int small = 4096;
  setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(SendAll(slow, fcgi_stream::GetImage(1, "GET", true)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Meanwhile others are answered.
  fcgi_stream::Answer other = Ask(fcgi_stream::Get(1, "GET"));
  EXPECT_EQ(other.stdout_text, kFragmentHeaders + ElementsOf("-2147483647"));
  std::string got;
  while (!AnswerOf(got, 1).ended) {
    char buffer[1000];
    pollfd p = {slow, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 10000), 0) << "the answer stopped after " << got.size() << " bytes";
    ssize_t n = recv(slow, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << "closed after " << got.size() << " bytes";
    got.append(buffer, static_cast<size_t>(n));
  }
  size_t records = 0;
  for (const auto& record : fcgi_stream::Parse(got)) {
    EXPECT_LE(record.body.size(), 65535u);
    records += record.type == 6 && !record.body.empty();
  }
  EXPECT_GE(records, 4u);
  if (auto svg = ImageOf(AnswerOf(got, 1))) ExpectRow(*svg, "-2147483648", files);
  ASSERT_TRUE(SendAll(slow, fcgi_stream::GetImage(2, "GET", true)));
  if (auto svg = ImageOf(AnswerOf(ReadAnswer(slow, 2), 2))) ExpectRow(*svg, "-2147483646", files);
  close(slow);
  EXPECT_EQ(responder.Stop().err, "");
}

}  // namespace
