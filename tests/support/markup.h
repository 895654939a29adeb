// What the programs under test write to a page, written out apart from the
// program so that a change to its texts shows up as a failure, and read back
// by one strict decoder. Free of GoogleTest, so the fuzz target can use it.
#ifndef HIT_COUNTER_TESTS_SUPPORT_MARKUP_H_
#define HIT_COUNTER_TESTS_SUPPORT_MARKUP_H_

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

inline constexpr char kCreateFailed[] = "Failed to create the hit counter file.";
inline constexpr char kOpenFailed[] = "Failed to open the hit counter file.";
inline constexpr char kReadFailed[] = "Failed to read the hit counter file.";
inline constexpr char kRewriteOpenFailed[] = "Failed to open the hit counter file for the rewrite.";
inline constexpr char kWriteFailed[] = "Failed to write the hit counter file.";

// What the native program's --set writes after "hit-counter: --set: " when
// it refuses: a run that root did not start, another number of arguments
// than one, and (after the argument, in quotes) a text that is no count.
inline constexpr char kSetNotRoot[] = "only root may set the count";
inline constexpr char kSetTakesOneCount[] = "give it one count, for example --set 1000";
inline constexpr char kSetNotACount[] =
    " is not a count: give one from -2147483648 to 2147483647, written as the counter file "
    "holds it (no plus sign, no leading zero)";

// The digit element naming the picture `name` (already escaped).
std::string Element(const std::string& name);
std::string Elements(const std::vector<std::string>& names);
// The elements for a text of plain digits and minus signs, which need no escaping.
std::string ElementsOf(const std::string& text);

// The bytes that a row of digit elements names, or nullopt when `markup` is
// anything else: an element of another form, a byte that needed escaping
// written raw, an escape of a byte that needed none, or lower-case hex.
std::optional<std::string> DecodeMarkup(const std::string& markup);

// The number a run showed: its markup decoded, as a signed decimal; nullopt
// when it is not a row of digit elements naming one.
std::optional<long long> ShownNumber(const std::string& markup);

// The counter text of a file's bytes, as a run reads it: the first 11 bytes,
// up to a zero byte.
std::string CounterTextOf(const std::string& bytes);

// Whether `line` is the line a failed run writes for the web server's log:
// "hit-counter: FILE: REASON\n", FILE starting with `file`, REASON not empty.
bool IsErrorLineFor(const std::string& line, const std::string& file);

// The bytes shown readably, zero bytes as \0; "(no file)" for none.
std::string Describe(const std::optional<std::string>& bytes);

}  // namespace testing_support

#endif  // HIT_COUNTER_TESTS_SUPPORT_MARKUP_H_
