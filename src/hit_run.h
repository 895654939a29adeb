// One hit run: count the hit, and turn the counter text into the row of digit
// pictures that the page shows.
#ifndef HIT_COUNTER_HIT_RUN_H_
#define HIT_COUNTER_HIT_RUN_H_

#include <stddef.h>

#include "counter_file.h"

namespace hit {

// Where the pictures are served from; each is named for one byte of the text.
inline constexpr char kImageDirectory[] = "/Images/Count-GIFs";

inline constexpr char kCreateFailed[] = "Failed to create the hit counter file.";
inline constexpr char kOpenFailed[] = "Failed to open the hit counter file.";
inline constexpr char kReadFailed[] = "Failed to read the hit counter file.";
inline constexpr char kRewriteOpenFailed[] = "Failed to open the hit counter file for the rewrite.";
inline constexpr char kWriteFailed[] = "Failed to write the hit counter file.";

// A run's whole output, gathered in place so that it goes out in one write.
// Its capacity fits a CGI header block, eleven elements of the longest form
// and any message.
class Output {
 public:
  static constexpr size_t kCapacity = 1024;

  void Append(const char* data, size_t size);
  template <size_t N>
  void Append(const char (&literal)[N]) {
    Append(literal, N - 1);
  }

  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  char data_[kCapacity];
  size_t size_ = 0;
};

// Appends one <IMG> element per byte of `text` up to its zero byte. A byte that
// is a URL-safe character (letter, digit, "-", ".", "_", "~") names its picture
// as it is; any other byte is written as "%XX", so that no byte in the counter
// file can end the attribute or the tag, or break the page.
void AppendDigitElements(const char* text, Output* out);

// Appends `text` (`size` bytes) to `out` as a log line may carry it: every
// control character, C0 (below 0x20, and 0x7F) and C1 (U+0080 to U+009F,
// raw or UTF-8 encoded) alike, the line and paragraph separators, the
// format characters that reorder or hide text (marks and overrides of
// direction, zero-width characters, tags), and every byte that is no part of
// well-formed UTF-8, becomes "?"; other UTF-8 stays as it is. A link's target is any
// bytes its maker chose: a line end in it must not make a line of its own
// in the log, nor a terminal's control sequence act on the screen of
// whoever reads it.
void AppendLogText(const char* text, size_t size, Output* out);

// What a hit shows once counting came to `result`, `text` being the counter
// text it read: the digit elements, then the message of any failure (for
// some failures, the message alone).
void AppendHitFragment(const counter::CounterResult& result, const char* text, Output* out);

// The message that a hit whose count failed with `error` shows ("" for
// kNone), as the fragment and the image show it.
const char* MessageOf(counter::CounterError error);

// The line for the error log that says why counting failed with `result`:
// "PROGRAM: FILE: REASON", the system's own words for what went wrong with
// which file, ended by a line end. It names files held in the run's
// CounterPaths, which must still be there.
void AppendFailureLine(const char* program, const counter::CounterResult& result, Output* log);

// The header block of the CGI form's answer (and the FastCGI responder's):
// an HTML fragment that no one may cache, since a cached fragment is a
// hit shown but never counted.
inline constexpr char kCgiHeaders[] =
    "Content-Type: text/html\r\n"
    "Cache-Control: no-store, no-cache, must-revalidate, max-age=0\r\n"
    "Pragma: no-cache\r\n"
    "Expires: 0\r\n"
    "\r\n";

// Counts one hit on the counter file whose fixed path is `counter_file` and
// fills `out` with what the run shows: the digit elements, then the message
// of any failure. A failure also puts one line for the web server's error
// log in `log`: "PROGRAM: FILE: REASON", the system's own words for what went
// wrong with which file. Returns the exit status: 0 when the new count was
// stored, 1 otherwise.
int RunHit(const platform::PathChar* counter_file, const char* program, Output* out, Output* log);

// The option that sets the count by hand, as the first argument; any other
// first argument is ignored, as every argument of a hit is.
inline constexpr char kSetOption[] = "--set";
// The exit status of a --set that was refused before anything was touched.
inline constexpr int kRefusedStatus = 2;
// What a refused --set says after "PROGRAM: --set: ".
#if defined(_WIN32)
inline constexpr char kSetNotAdministrator[] =
    "only an administrator may set the count (from an elevated prompt)";
#else
inline constexpr char kSetNotAdministrator[] = "only root may set the count";
#endif
inline constexpr char kSetTakesOneCount[] = "give it one count, for example --set 1000";
inline constexpr char kSetNotACount[] =
    " is not a count: give one from -2147483648 to 2147483647, written as the counter file "
    "holds it (no plus sign, no leading zero)";
// What a --set that stored its count says after "PROGRAM: ", before the count.
inline constexpr char kSetStored[] = "the count is now ";

// Sets the count by hand to `args[0]`, the one argument after kSetOption
// (`count` of them), and fills `out` and `log` with what the run says. Only
// a run started by the administrator (platform::StartedByAdministrator) may:
// any other, a count that is not one exactly as the file holds it
// (counter::ParseExactCounterValue), or another number of arguments, is
// refused with one line in `log` before anything is looked at, and returns
// kRefusedStatus. Otherwise the count is set as counter::SetCount sets it:
// success puts "PROGRAM: the count is now N" in `out` and returns 0, once the
// count is on the disk; a failure puts the line a failed hit gives in `log`
// (AppendFailureLine) and returns 1.
int RunSet(const platform::PathChar* counter_file, const char* program, int count,
           const char* const* args, Output* out, Output* log);

}  // namespace hit

#endif  // HIT_COUNTER_HIT_RUN_H_
