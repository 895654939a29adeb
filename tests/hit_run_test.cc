#include "hit_run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "markup.h"

namespace {

using testing_support::Element;

std::string Markup(const std::string& text) {
  hit::Output out;
  hit::AppendDigitElements(text.c_str(), &out);
  return std::string(out.data(), out.size());
}

TEST(DigitElements, OneElementPerByteBackToBack) {
  EXPECT_EQ(Markup(""), "");
  EXPECT_EQ(Markup("7"), "<IMG SRC=\"/Images/Count-GIFs/7.Gif\" BORDER=\"0\">");
  EXPECT_EQ(Markup("41"), Element("4") + Element("1"));
  EXPECT_EQ(Markup("-12"), Element("-") + Element("1") + Element("2"));
  EXPECT_EQ(Markup("0123456789"), Element("0") + Element("1") + Element("2") + Element("3") +
                                      Element("4") + Element("5") + Element("6") + Element("7") +
                                      Element("8") + Element("9"));
}

TEST(DigitElements, EscapesEveryByteThatIsNotUrlSafe) {
  struct Case {
    std::string text;
    std::string name;
  };
  const Case cases[] = {
      {" ", "%20"},  {"\"", "%22"},   {"<", "%3C"},    {">", "%3E"},    {"&", "%26"},
      {"'", "%27"},  {"%", "%25"},    {"/", "%2F"},    {"+", "%2B"},    {"\r", "%0D"},
      {"\n", "%0A"}, {"\x01", "%01"}, {"\x7F", "%7F"}, {"\xFF", "%FF"}, {"\x80", "%80"},
      {"A", "A"},    {"z", "z"},      {".", "."},      {"_", "_"},      {"~", "~"},
  };
  for (const Case& c : cases) EXPECT_EQ(Markup(c.text), Element(c.name)) << int{c.text[0]};
}

TEST(DigitElements, LongestTextFitsTheOutput) {
  // Eleven bytes that all need escaping, then the longest message.
  hit::Output out;
  hit::AppendDigitElements("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B", &out);
  out.Append(hit::kRewriteOpenFailed);
  std::string all(out.data(), out.size());
  EXPECT_EQ(all.size(), 11 * Element("%01").size() + sizeof hit::kRewriteOpenFailed - 1);
  EXPECT_TRUE(all.ends_with(hit::kRewriteOpenFailed));
}

}  // namespace

namespace {

// The line for the web server's log names the file and gives the system's
// reason, or the program's own for what the system has no words for.
TEST(FailureLine, NamesTheFileAndTheReason) {
  struct Case {
    platform::Status status;
    std::string line;
  };
  const char* const temp = "/srv/count/Counter.Txt.tmp";
  const Case cases[] = {
      {{platform::Code::kFailed, ENOSPC, temp, strlen(temp)},
       "/srv/count/Counter.Txt.tmp: No space left on device"},
      // The directory part of a path, as a lock failure names it.
      {{platform::Code::kAccessDenied, EACCES, temp, 10}, "/srv/count: Permission denied"},
      {{platform::Code::kBusy, 0, temp, 10},
       "/srv/count: locked by another process for longer than a run waits"},
      {{platform::Code::kNotRegular, 0, temp, 22}, "/srv/count/Counter.Txt: not a regular file"},
      // The lock file that a file system shared with other machines needs:
      // the system's reason (or the program's), and why it is needed.
      {{platform::Code::kNeedsLockFile, ENOENT, "/srv/count/Counter.Txt.lock", 27},
       std::string("/srv/count/Counter.Txt.lock: No such file or directory") +
           platform::kNeedsLockFileReason},
      {{platform::Code::kNeedsLockFile, 0, "/srv/count/Counter.Txt.lock", 27},
       std::string("/srv/count/Counter.Txt.lock: not a regular file") +
           platform::kNeedsLockFileReason},
      // A name in the working directory: its directory part is empty.
      {{platform::Code::kNotFound, ENOENT, "Counter.Txt", 0}, ".: No such file or directory"},
  };
  for (const Case& c : cases) {
    char out[400];
    EXPECT_EQ(std::string(out, platform::DescribeFailure(c.status, out, sizeof out)), c.line);
  }
  // Cut to fit, never past the room given.
  char small[12];
  EXPECT_EQ(std::string(small, platform::DescribeFailure(cases[0].status, small, sizeof small)),
            "/srv/count/C");
}

// What a link's maker put in a name reaches the log as one line of text that
// no terminal acts on; names in UTF-8 stay readable.
TEST(FailureLine, ControlCharactersNeverReachTheLog) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"/srv/x\nforged: ok\x1b[2J\x7f", "/srv/x?forged: ok?[2J?"},
      // C1 controls: raw (CSI is 0x9B), and UTF-8 encoded (U+009B, U+0080).
      {"a\x9b"
       "2J",
       "a?2J"},
      {"a\xc2\x9b"
       "2J\xc2\x80",
       "a?2J?"},
      // The top of the C1 range, U+009F, just below U+00A0, which stays.
      {"a\xc2\x9f"
       "b",
       "a?b"},
      // Readable UTF-8 stays: U+00A0 (the first past C1), e-acute, the euro
      // sign (whose bytes hold 0x82), a four-byte character.
      {"\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      // Bytes that are no UTF-8: a lone continuation byte, an overlong form
      // of "/", a surrogate, a sequence cut short at the end.
      {"\xa9", "?"},
      {"\xc0\xaf", "??"},
      // A three-byte overlong form of a line end (U+000A), which a decoder
      // that took it would turn into a line of its own.
      {"a\xe0\x80\x8a"
       "b",
       "a???b"},
      {"\xed\xa0\x80", "???"},
      {"x\xe2\x82", "x??"},
      // A lead byte of a C1 control followed by a line end: both escaped,
      // neither swallowed.
      {"a\xc2\n9", "a??9"},
      // A line separator, and a right-to-left override (U+2028, U+202E),
      // which would make a forged line or show it backwards; U+2027 and
      // U+202F, either side of them, stay.
      {"x\xe2\x80\xa8y\xe2\x80\xaez", "x?y?z"},
      {"\xe2\x80\xa7\xe2\x80\xaf", "\xe2\x80\xa7\xe2\x80\xaf"},
      // Format characters that hide or reorder text: the Arabic letter
      // mark, a zero-width space, the byte order mark, a tag.
      {"a\xd8\x9c"
       "b\xe2\x80\x8b"
       "c\xef\xbb\xbf"
       "d\xf3\xa0\x80\x81",
       "a?b?c?d?"},
  };
  for (const Case& c : cases) {
    hit::Output out;
    hit::AppendLogText(c.text.data(), c.text.size(), &out);
    EXPECT_EQ(std::string(out.data(), out.size()), c.logged) << c.text;
  }
}

TEST(FailureLine, ARunThatFailsWritesOneLineAndTheMessage) {
  hit::Output out;
  hit::Output log;
  EXPECT_EQ(hit::RunHit("/nonexistent-hit-counter-dir/Counter.Txt", "hit-counter", &out, &log), 1);
  EXPECT_EQ(std::string(out.data(), out.size()), hit::kCreateFailed);
  EXPECT_EQ(std::string(log.data(), log.size()),
            "hit-counter: /nonexistent-hit-counter-dir: No such file or directory\n");
}

}  // namespace
