/*
 * Runs tables of cases through the conversions between a counter's text and its 32-bit number. The
 * lenient read gives a number for whatever text it gets, 0 where no digits can be used, and stops
 * at the nearest end of the range; the strict read refuses such texts. The step by one wraps
 * instead of stopping. Each written text is also read back leniently, which ties writer and reader
 * together.
 */
#include "count_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

namespace {

using counter::FormatCounterValue;
using counter::NextCounterValue;
using counter::ParseCounterValue;

TEST(ParseCounterValue, FollowsTheCounterTextRules) {
  struct Case {
    std::string text;
    int32_t value;
  };
  // Too large a number must clamp, not wrap: 12345678901 cut to 32 bits would come out as
  // -539222987, not INT32_MAX.
  const Case cases[] = {
      {"41", 41},
      {"007", 7},
      {" 42\r\n", 42},
      {"\t\n\v\f\r 9", 9},
      {"+5", 5},
      {"-12", -12},
      {"", 0},
      {"abc", 0},
      {"-", 0},
      {"+", 0},
      {"- 5", 0},  // white space only before the sign
      {"+-5", 0},  // one sign at most
      {"12abc", 12},
      {"4 5", 4},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"12345678901", INT32_MAX},
      {"-0000000001", -1},
      {"99999999999999999999999999", INT32_MAX},
      {"-99999999999999999999999999", INT32_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseCounterValue(c.text.c_str()), c.value) << '"' << c.text << '"';
  }
}

TEST(NextCounterValue, AddsOneAndWrapsAtTheTop) {
  EXPECT_EQ(NextCounterValue(0), 1);
  EXPECT_EQ(NextCounterValue(-1), 0);
  // Signed overflow is undefined in C++, so a plain int32_t addition could not be relied on for
  // this step.
  EXPECT_EQ(NextCounterValue(INT32_MAX), INT32_MIN);
  EXPECT_EQ(NextCounterValue(INT32_MIN), INT32_MIN + 1);
}

TEST(FormatCounterValue, WritesPlainSignedDecimal) {
  struct Case {
    int32_t value;
    std::string text;
  };
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {10, "10"},
      {-11, "-11"},
      {INT32_MAX, "2147483647"},
      {INT32_MIN, "-2147483648"},
  };
  for (const Case& c : cases) {
    // The text is taken by the returned length, so no ending zero is needed. INT32_MIN gives the
    // longest one, 11 characters with its sign.
    char out[counter::kLongestCountText];
    size_t length = FormatCounterValue(c.value, out);
    EXPECT_EQ(std::string(out, length), c.text);
    EXPECT_EQ(ParseCounterValue((c.text).c_str()), c.value) << "the text parses back";
  }
}

// A count given by hand is taken only as the file holds it: the text that
// FormatCounterValue writes, and nothing that the lenient read of a file
// would make a count of.
TEST(ParseExactCounterValue, TakesACountOnlyAsTheFileHoldsIt) {
  struct Case {
    std::string text;
    std::optional<int32_t> value;  // nullopt: refused
  };
  const Case cases[] = {
      {"0", 0},
      {"1000", 1000},
      {"-7", -7},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5\n", std::nullopt},
      {"007", std::nullopt},
      {"-0", std::nullopt},
      {"-07", std::nullopt},
      {"12abc", std::nullopt},
      {"0x10", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999", std::nullopt},
      {"123456789012", std::nullopt},
  };
  for (const Case& c : cases) {
    // A refused text must leave the caller's number alone: 12345, which no case has as its value,
    // must still be there afterwards.
    int32_t value = 12345;
    const bool taken = counter::ParseExactCounterValue(c.text.c_str(), &value);
    EXPECT_EQ(taken, c.value.has_value()) << '"' << c.text << '"';
    EXPECT_EQ(value, c.value.value_or(12345)) << '"' << c.text << '"';
  }
}

}  // namespace
