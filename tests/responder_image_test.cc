// hit-counter-fcgi answering /hit-counter.svg: the SVG image of the value
// each request counted, among fragment requests and per-hit runs of the same
// file; its failures; a switch of the pictures; an answer far larger than a
// record, to a reader slower than the socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fcgi_stream.h"
#include "files.h"
#include "markup.h"
#include "process.h"
#include "svg_check.h"

namespace {

namespace fs = std::filesystem;
using fcgi_stream::AnswerOf;
using namespace testing_support;

const fs::path kDirectory = RESPONDER_COUNTER_DIRECTORY;
const fs::path kCounter = kDirectory / "Counter.Txt";
const fs::path kPictures = RESPONDER_PICTURES;
const std::string kSocket = std::string(RESPONDER_COUNTER_DIRECTORY) + ".image-socket";
const fs::path kBin = std::string(RESPONDER_COUNTER_DIRECTORY) + "-bin";

const std::string& Staged(const char* built) {
  static std::map<std::string, std::string> staged;
  auto& program = staged[built];
  if (program.empty()) program = StageForAnyAccount(built, kBin).string();
  return program;
}

const std::string kFragmentHeaders =
    "Content-Type: text/html\r\n"
    "Cache-Control: no-store, no-cache, must-revalidate, max-age=0\r\n"
    "Pragma: no-cache\r\n"
    "Expires: 0\r\n"
    "\r\n";

// The counter's directory and files, the counting account's (as the
// responder runs as "nobody" where the tests run as root).
void SetUpCounter(const std::string& count) {
  fs::remove_all(kDirectory);
  fs::create_directories(kDirectory);
  WriteFile(kCounter, count);
  WriteFile(kDirectory / "Counter.Txt.lock", "");
  if (RunningAsRoot()) {
    for (const fs::path& p : {kDirectory, kCounter, kDirectory / "Counter.Txt.lock"}) {
      ASSERT_EQ(chown(p.c_str(), Nobody().uid, Nobody().gid), 0);
    }
  }
}

// A set of digit pictures in `directory` (made anew, open to every
// account to read): "0" to "9" and "-", each `base` wide and more for each
// digit, of `filler` bytes beyond their header.
std::map<char, std::string> MakePictures(const fs::path& directory, int base = 10,
                                         size_t filler = 20) {
  fs::remove_all(directory);
  fs::create_directories(directory);
  std::map<char, std::string> files;
  const std::string names = "0123456789-";
  for (size_t i = 0; i < names.size(); ++i) {
    std::string bytes(filler, static_cast<char>(base + static_cast<int>(i)));
    files[names[i]] = FakeGif(base + static_cast<int>(i), 30 + static_cast<int>(i), bytes);
    WriteFile(directory / (std::string(1, names[i]) + ".Gif"), files[names[i]]);
  }
  return files;
}

int Listen() {
  unlink(kSocket.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, kSocket.c_str(), sizeof address.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 1024) != 0) {
    ADD_FAILURE() << "cannot listen on " << kSocket << ": " << strerror(errno);
  }
  return fd;
}

class Responder {
 public:
  Responder() {
    listener_ = Listen();
    RunOptions options;
    options.unprivileged = true;
    options.stdin_fd = listener_;
    child_ = std::make_unique<Child>(std::vector<std::string>{Staged(RESPONDER_PROGRAM)}, options);
    child_->Release();
  }
  ~Responder() {
    if (child_) Stop(SIGKILL);
    close(listener_);
    unlink(kSocket.c_str());
  }
  RunResult Stop(int signal = SIGTERM) {
    child_->Kill(signal);
    RunResult result = child_->Finish();
    child_.reset();
    return result;
  }

 private:
  int listener_ = -1;
  std::unique_ptr<Child> child_;
};

int Connect() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, kSocket.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads until request `id` has ended, the connection closes, or 20 s pass.
std::string ReadAnswer(int fd, int id = 1) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!AnswerOf(got, id).ended) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    char buffer[65536];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// One request, on a connection of its own.
fcgi_stream::Answer Ask(const std::string& request) {
  int fd = Connect();
  if (fd < 0) return {};
  fcgi_stream::Answer answer;
  if (SendAll(fd, request)) answer = AnswerOf(ReadAnswer(fd));
  close(fd);
  return answer;
}

// The picture of an image answer, which must start with the image headers
// and be one that a browser takes; nullopt (and a failure) otherwise.
std::optional<ParsedSvg> ImageOf(const fcgi_stream::Answer& answer) {
  const std::string& out = answer.stdout_text;
  if (out.compare(0, strlen(kImageHeaders), kImageHeaders) != 0) {
    ADD_FAILURE() << "not the image headers: " << out.substr(0, 200);
    return std::nullopt;
  }
  std::string why;
  std::optional<ParsedSvg> svg = ParseSvg(out.substr(strlen(kImageHeaders)), &why);
  if (!svg) ADD_FAILURE() << why << ": " << out.substr(0, 400);
  return svg;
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

// The number an image answer shows: its title.
long long ShownByImage(const fcgi_stream::Answer& answer) {
  std::optional<ParsedSvg> svg = ImageOf(answer);
  if (!svg || svg->title.empty()) return -1;
  return std::stoll(svg->title);
}

TEST(ResponderImage, AnswersTheImageAndHeadCountsNothing) {
  SetUpCounter("41");
  const std::map<char, std::string> files = MakePictures(kPictures);
  Responder responder;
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
TEST(ResponderImage, ImageRequestsCountExactlyAmongTheOthers) {
  SetUpCounter("1000");
  MakePictures(kPictures);
  Staged(PER_HIT_PROGRAM);
  Responder responder;
  constexpr int kAskers = 16, kEach = 20, kRuns = 16;
  std::vector<long long> shown;
  std::mutex shown_mutex;
  std::atomic<int> bad{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < kAskers; ++i) {
    askers.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        const bool image = (i + k) % 2 == 0;
        fcgi_stream::Answer answer =
            Ask(image ? fcgi_stream::GetImage(1) : fcgi_stream::Get(1, "GET"));
        long long number = -1;
        if (image) {
          number = ShownByImage(answer);
        } else if (answer.stdout_text.compare(0, kFragmentHeaders.size(), kFragmentHeaders) == 0) {
          number = ShownNumber(answer.stdout_text.substr(kFragmentHeaders.size())).value_or(-1);
        }
        if (number < 0 || answer.app_status != 0) {
          ++bad;
          continue;
        }
        std::lock_guard<std::mutex> hold(shown_mutex);
        shown.push_back(number);
      }
    });
  }
  std::vector<std::unique_ptr<Child>> runs;
  RunOptions as_counter;
  as_counter.unprivileged = true;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(
        std::make_unique<Child>(std::vector<std::string>{Staged(PER_HIT_PROGRAM)}, as_counter));
    runs.back()->Release();
  }
  for (auto& run : runs) {
    RunResult r = run->Finish();
    auto number = ShownNumber(r.out);
    ASSERT_TRUE(number.has_value()) << r.out << r.err;
    std::lock_guard<std::mutex> hold(shown_mutex);
    shown.push_back(*number);
  }
  for (auto& asker : askers) asker.join();
  EXPECT_EQ(bad.load(), 0);
  std::sort(shown.begin(), shown.end());
  const long long total = kAskers * kEach + kRuns;
  ASSERT_EQ(shown.size(), static_cast<size_t>(total));
  for (long long k = 0; k < total; ++k) ASSERT_EQ(shown[static_cast<size_t>(k)], 1000 + k);
  EXPECT_EQ(ReadFile(kCounter), std::to_string(1000 + total));
  EXPECT_EQ(responder.Stop().err, "");
}

// A failing hit, and pictures that cannot be read: the failure picture
// with its message, app status 1, the cause logged; never the count lost.
TEST(ResponderImage, FailuresGetTheFailurePicture) {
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
    Responder responder;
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
TEST(ResponderImage, ASwitchOfThePicturesIsSeenByTheNextRequest) {
  SetUpCounter("40");
  const fs::path styles = kPictures.string() + "-styles";
  const std::map<char, std::string> first = MakePictures(styles / "first", 10);
  const std::map<char, std::string> second = MakePictures(styles / "second", 20);
  fs::remove_all(kPictures);
  fs::create_directories(kPictures);
  auto point = [&](const char* style) {
    for (const auto& [name, bytes] : first) {
      const std::string file = std::string(1, name) + ".Gif";
      fs::create_symlink(styles / style / file, kPictures / (file + ".new"));
      fs::rename(kPictures / (file + ".new"), kPictures / file);
    }
  };
  point("first");
  Responder responder;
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
TEST(ResponderImage, ALargeAnswerReachesASlowReaderWhole) {
  SetUpCounter("-2147483648");
  const std::map<char, std::string> files =
      MakePictures(kPictures, 300, 16 * 1024 - 14);  // the largest taken
  Responder responder;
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
