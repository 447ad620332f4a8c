/*
 * Checks convertUnsigned64 and convertDouble against the behaviour of std::stoull and std::stod.
 * That covers the parsed value, the number of characters consumed, and the exception type and
 * message for empty, non-numeric and out-of-range text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Common/NumberText.h"
#include "tests/Support/ExpectThrow.h"

using Pelorin::Core::convertDouble;
using Pelorin::Core::convertUnsigned64;

// Expected values follow std::stoull / std::stod: white space skipped, a sign taken,
// conversion ends at the first character that is not part of the number.
TEST(NumberText, UnsignedConversions) {
  struct Row {
    const char* name;
    std::string text;
    std::uint64_t value;
    std::size_t consumed;
  };
  // Row layout: input text, expected value and the number of characters consumed, leading white
  // space included.
  const std::vector<Row> rows = {
      {"plain", "200", 200, 3},
      {"leading blanks", " \t\n42", 42, 5},
      {"trailing text ignored", "12abc", 12, 2},
      {"plus sign", "+7", 7, 2},
      {"minus wraps like stoull", "-1", UINT64_MAX, 2},
      {"largest", "18446744073709551615", UINT64_MAX, 20},
      {"hex prefix stops at x", "0x10", 0, 1},
  };
  for (const Row& row : rows) {
    std::size_t consumed = 0;
    EXPECT_EQ(convertUnsigned64(row.text, &consumed), row.value) << row.name;
    EXPECT_EQ(consumed, row.consumed) << row.name;
  }
  test_support::expectThrow<std::invalid_argument>([] { convertUnsigned64(""); },
                                                   "invalid stoull argument");
  test_support::expectThrow<std::invalid_argument>([] { convertUnsigned64("--steps"); },
                                                   "invalid stoull argument");
  // This is one more than the largest accepted value, 18446744073709551615.
  test_support::expectThrow<std::out_of_range>([] { convertUnsigned64("18446744073709551616"); },
                                               "stoull argument out of range");
}

TEST(NumberText, DoubleConversions) {
  std::size_t consumed = 0;
  EXPECT_EQ(convertDouble("0.0002", &consumed), 0.0002);
  EXPECT_EQ(consumed, 6u);
  // The 5 consumed characters are the leading blank and "1e-3"; reading stops before x.
  EXPECT_EQ(convertDouble(" 1e-3x", &consumed), 1e-3);
  EXPECT_EQ(consumed, 5u);
  EXPECT_EQ(convertDouble("-2.5"), -2.5);
  test_support::expectThrow<std::invalid_argument>([] { convertDouble("rate"); },
                                                   "invalid stod argument");
  test_support::expectThrow<std::out_of_range>([] { convertDouble("1e999"); },
                                               "stod argument out of range");
  // A value too small to represent is also refused as out of range, just as an overflow is.
  test_support::expectThrow<std::out_of_range>([] { convertDouble("1e-400"); },
                                               "stod argument out of range");
}
