#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "Core/Monitoring/JsonText.h"

using namespace Pelorin::Core::Monitoring;

namespace {

// What one byte alone must become, written out from the escaping rules: the
// quote and backslash get a backslash, LF/CR/TAB (and in the full style BS/FF)
// short escapes, every other control byte \u00xx; a byte from 0x80 up is no
// UTF-8 sequence on its own, so it is \u00xx too; everything else unchanged.
std::string expectedEscape(unsigned byte, bool full) {
  switch (byte) {
    case 0x22: return "\\\"";
    case 0x5C: return "\\\\";
    case 0x0A: return "\\n";
    case 0x0D: return "\\r";
    case 0x09: return "\\t";
    case 0x08:
      if (full) return "\\b";
      break;
    case 0x0C:
      if (full) return "\\f";
      break;
  }
  // DEL (0x7f) is not a control byte under JSON's rule, so it is left as it is.
  if (byte < 0x20 || byte >= 0x80) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", byte);
    return buffer;
  }
  return std::string(1, static_cast<char>(byte));
}

}  // namespace

// All 256 single-byte strings, in both styles.
TEST(JsonText, EveryByteInBothStyles) {
  for (unsigned byte = 0; byte < 256; ++byte) {
    const std::string input(1, static_cast<char>(byte));
    EXPECT_EQ(escapeJsonString(input), "\"" + expectedEscape(byte, true) + "\"")
        << "full style, byte " << byte;
    EXPECT_EQ(appendJsonQuoted(input), "\"" + expectedEscape(byte, false) + "\"")
        << "compact style, byte " << byte;
  }
}

TEST(JsonText, NamedExamples) {
  struct Row {
    const char* name;
    std::string input;
    std::string full;
    std::string compact;
  };
  const Row rows[] = {
      {"empty", "", "\"\"", "\"\""},
      {"tab, 0x01, slash", "a\tb\x01/c", "\"a\\tb\\u0001/c\"", "\"a\\tb\\u0001/c\""},
      {"quote, backslash, newline", "q\"b\\n\n", "\"q\\\"b\\\\n\\n\"", "\"q\\\"b\\\\n\\n\""},
      {"escape byte lower-case hex", "\x1b", "\"\\u001b\"", "\"\\u001b\""},
      {"backspace and form feed", "\b\f", "\"\\b\\f\"", "\"\\u0008\\u000c\""},
      {"NUL inside", std::string("a\0b", 3), "\"a\\u0000b\"", "\"a\\u0000b\""},
      {"DEL unchanged", "\x7f", "\"\x7f\"", "\"\x7f\""},
      {"UTF-8 multiplication sign", "640 \xC3\x97 480", "\"640 \xC3\x97 480\"",
       "\"640 \xC3\x97 480\""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(escapeJsonString(row.input), row.full) << row.name;
    EXPECT_EQ(appendJsonQuoted(row.input), row.compact) << row.name;
  }
}

// Escaped ASCII, including NUL and every control byte, must parse back to the exact input, and
// multi-byte UTF-8 must pass through unchanged.
TEST(JsonText, EveryAsciiByteRoundTripsThroughAParser) {
  std::string all;
  for (unsigned byte = 0; byte < 0x80; ++byte) all.push_back(static_cast<char>(byte));
  EXPECT_EQ(nlohmann::json::parse(escapeJsonString(all)).get<std::string>(), all);
  EXPECT_EQ(nlohmann::json::parse(appendJsonQuoted(all)).get<std::string>(), all);

  const std::string utf8 = "640 \xC3\x97 480 \xE2\x82\xAC";
  EXPECT_EQ(nlohmann::json::parse(escapeJsonString(utf8)).get<std::string>(), utf8);
  EXPECT_EQ(nlohmann::json::parse(appendJsonQuoted(utf8)).get<std::string>(), utf8);
}

TEST(JsonText, ValidUtf8PassesAndStrayBytesAreEscapedSoTheTextParses) {
  struct Row {
    const char* name;
    std::string input;
    std::string quoted;
  };
  // A byte that starts no valid sequence is escaped alone and scanning resumes at the next byte.
  // So the cut-short E2 82, the overlong C0 AF and the surrogate form ED A0 80 are escaped byte by
  // byte. Both styles agree here because no row holds BS or FF.
  const Row rows[] = {
      {"two, three and four byte sequences", "\xC3\x97\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC3\x97\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"lone continuation byte",
       "a\x80"
       "b",
       "\"a\\u0080b\""},
      {"lead byte cut short", "\xE2\x82", "\"\\u00e2\\u0082\""},
      {"overlong slash", "\xC0\xAF", "\"\\u00c0\\u00af\""},
      {"surrogate", "\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""},
      {"0xFF then ASCII", "\xFFx", "\"\\u00ffx\""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(escapeJsonString(row.input), row.quoted) << row.name;
    EXPECT_EQ(appendJsonQuoted(row.input), row.quoted) << row.name;
    // The quoted output parses as JSON even when the input was not valid UTF-8.
    EXPECT_TRUE(nlohmann::json::accept(appendJsonQuoted(row.input))) << row.name;
  }
}

TEST(JsonText, StringMapWritesKeysInByteOrder) {
  const std::map<std::string, std::string> entries = {
      {"b", "2"}, {"a", "1"}, {"\xC3\xA9", "e"}, {"B", "x\ty"}};
  std::string full;
  appendStringMapJson(full, entries, JsonEscapeStyle::Full);
  // std::map orders keys bytewise, so B (0x42) precedes a and b, and the two-byte é, whose first
  // byte is 0xC3, comes last.
  EXPECT_EQ(full, "{\"B\":\"x\\ty\",\"a\":\"1\",\"b\":\"2\",\"\xC3\xA9\":\"e\"}");
  std::string empty;
  appendStringMapJson(empty, {}, JsonEscapeStyle::Compact);
  // An empty map still writes a pair of braces.
  EXPECT_EQ(empty, "{}");
}

TEST(JsonText, NumbersAsPrintfG17) {
  // Expected texts from python3: '%.17g' % value.
  struct Row {
    double value;
    const char* expected;
  };
  // Seventeen significant digits show each double's stored value, so 0.1 appears as
  // 0.10000000000000001. %g switches to exponent form once the exponent reaches 17 or drops below
  // -4: 1e16 stays plain, while 1e17 and 1e-7 do not.
  const Row rows[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.25, "0.25"},
      {0.35, "0.34999999999999998"},
      {0.3, "0.29999999999999999"},
      {0.1, "0.10000000000000001"},
      {1.0, "1"},
      {100.0, "100"},
      {1.0 / 3.0, "0.33333333333333331"},
      {1e-7, "9.9999999999999995e-08"},
      {1e16, "10000000000000000"},
      {1e17, "1e+17"},
      {1e21, "1e+21"},
      {1e300, "1.0000000000000001e+300"},
      {5e-324, "4.9406564584124654e-324"},
      {-2.5, "-2.5"},
  };
  for (const auto& row : rows) {
    const std::string text = formatFiniteDouble(row.value);
    EXPECT_EQ(text, row.expected) << row.value;
    // Every text must also be a JSON number that reads back to the same value
    // (the parser reads "-0" as the integer 0, so the sign of zero is checked
    // on the text above only).
    EXPECT_EQ(nlohmann::json::parse(text).get<double>(), row.value) << row.expected;
  }
}

// NaN and both infinities have no JSON number form, and each must throw this runtime_error.
TEST(JsonText, NonFiniteNumbersAreRefused) {
  for (double value :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    try {
      formatFiniteDouble(value);
      ADD_FAILURE() << "no exception for " << value;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "cannot serialize floating-point value");
    }
  }
}
