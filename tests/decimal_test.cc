/*
 * Checks the unsigned decimal writer from one digit up to the 32-bit maximum.
 */
#include "decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(Decimal, WritesEveryNumberWithNoLeadingZero) {
  const struct {
    uint32_t value;
    std::string text;
  } cases[] = {
      {0, "0"}, {7, "7"}, {10, "10"}, {99, "99"}, {1000000, "1000000"}, {4294967295u, "4294967295"},
  };
  for (const auto& c : cases) {
    // After "7", out[1] must still be '#'; after the ten digits of 4294967295, the literal's own
    // ending zero.
    char out[decimal::kMaxDigits + 1] = "##########";
    const size_t length = decimal::Format(c.value, out);
    EXPECT_EQ(std::string(out, length), c.text);
    EXPECT_EQ(out[length], length < decimal::kMaxDigits ? '#' : '\0') << "nothing past the digits";
  }
}

}  // namespace
