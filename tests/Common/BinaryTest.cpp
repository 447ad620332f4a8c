/*
 * Checks the little-endian writers and ByteReader: the exact byte layouts, round trips of each
 * value kind, and zero padding for widths past eight bytes. It also checks that the failed reads
 * shown leave both the output variable and the reader's position untouched. Length-prefixed
 * strings are checked against the input size and the caller's limit before any byte is taken, and
 * the remaining cases cover strict bools, expectText and patchLe.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Core/Common/Binary.h"

using namespace Pelorin::Core;

TEST(Binary, AppendsLittleEndian) {
  Bytes out;
  appendU16(out, 0x0102);
  appendU32(out, 0x03040506u);
  appendU64(out, 0x0708090A0B0C0D0EULL);
  appendI32(out, -2);
  appendF32(out, 1.0f);
  // Worked bytes: 0x0102 is stored as 02 01, -2 as two's complement FE FF FF FF, and 1.0f, whose
  // bits are 0x3F800000, as 00 00 80 3F.
  const Bytes expected = {0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A,
                          0x09, 0x08, 0x07, 0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0x3F};
  EXPECT_EQ(out, expected);
}

TEST(Binary, WidthsPastEightBytesPadWithZeros) {
  Bytes out;
  // Width 11 writes the eight value bytes and then three zero bytes, while width 0 writes nothing,
  // so the 0xAB leaves no trace.
  appendLe(out, 0x0807060504030201ULL, 11);
  appendLe(out, 0xAB, 0);
  const Bytes expected = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00};
  EXPECT_EQ(out, expected);
}

TEST(Binary, RoundTripsEveryKind) {
  Bytes out;
  appendU8(out, 250);
  appendI16(out, -12345);
  appendI64(out, std::numeric_limits<std::int64_t>::min());
  appendF64(out, -0.0);
  appendF32(out, std::numeric_limits<float>::quiet_NaN());
  appendBool(out, true);
  appendString32(out, "abc");
  // The embedded NUL survives because the string is stored with its length rather than ended by a
  // terminator.
  appendString64(out, std::string("x\0y", 3));

  ByteReader r(out);
  std::uint8_t u8 = 0;
  std::int16_t i16 = 0;
  std::int64_t i64 = 0;
  double f64 = 1.0;
  float f32 = 0.0f;
  bool flag = false;
  std::string s32, s64;
  ASSERT_TRUE(r.readU8(u8));
  ASSERT_TRUE(r.readI16(i16));
  ASSERT_TRUE(r.readI64(i64));
  ASSERT_TRUE(r.readF64(f64));
  ASSERT_TRUE(r.readF32(f32));
  ASSERT_TRUE(r.readBool(flag));
  ASSERT_TRUE(r.readString32(s32));
  ASSERT_TRUE(r.readString64(s64));
  EXPECT_EQ(u8, 250);
  EXPECT_EQ(i16, -12345);
  EXPECT_EQ(i64, std::numeric_limits<std::int64_t>::min());
  // -0.0 compares equal to 0.0, so only signbit shows that the sign survived the round trip.
  EXPECT_TRUE(std::signbit(f64));
  EXPECT_TRUE(std::isnan(f32));
  EXPECT_TRUE(flag);
  EXPECT_EQ(s32, "abc");
  EXPECT_EQ(s64, std::string("x\0y", 3));
  EXPECT_TRUE(r.atEnd());
}

// A shortfall leaves both the output and the position untouched.
TEST(Binary, ShortReadsChangeNothing) {
  const Bytes three = {1, 2, 3};
  ByteReader r(three);
  std::uint32_t u32 = 77;
  EXPECT_FALSE(r.readU32(u32));
  EXPECT_EQ(u32, 77u);
  EXPECT_EQ(r.position(), 0u);
  std::uint8_t buf[4] = {9, 9, 9, 9};
  EXPECT_FALSE(r.readBytes(buf, 4));
  EXPECT_EQ(buf[0], 9);
  EXPECT_FALSE(r.skip(4));
  // Skipping exactly the remaining three bytes succeeds and reaches the end, and any further skip
  // fails.
  EXPECT_TRUE(r.skip(3));
  EXPECT_TRUE(r.atEnd());
  EXPECT_FALSE(r.skip(1));
}

TEST(Binary, StringLengthsAreCheckedBeforeReading) {
  struct Row {
    const char* name;
    Bytes bytes;
    std::size_t limit;
  };
  // Every row fails before consuming anything: length 5 leaves only 2 bytes to read, length 2
  // exceeds limit 1, 0xFFFFFFFF runs past the input, and {2, 0} holds only half of the 4-byte
  // header.
  const Row rows[] = {
      {"length beyond input", {5, 0, 0, 0, 'a', 'b'}, 100},
      {"length beyond limit", {2, 0, 0, 0, 'a', 'b'}, 1},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}, SIZE_MAX},
      {"header cut", {2, 0}, 100},
  };
  for (const Row& row : rows) {
    ByteReader r(row.bytes);
    std::string out = "kept";
    EXPECT_FALSE(r.readString32(out, row.limit)) << row.name;
    EXPECT_EQ(out, "kept") << row.name;
    EXPECT_EQ(r.position(), 0u) << row.name;
  }
  const Bytes huge64 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'a'};
  ByteReader r64(huge64);
  std::string out;
  EXPECT_FALSE(r64.readString64(out));
  EXPECT_EQ(r64.position(), 0u);
}

TEST(Binary, BoolAcceptsOnlyZeroAndOne) {
  // The byte 2 is refused, and the valid 1 after it is never reached.
  const Bytes bytes = {2, 1};
  ByteReader r(bytes);
  bool v = false;
  EXPECT_FALSE(r.readBool(v));
  EXPECT_EQ(r.position(), 0u);
}

TEST(Binary, ExpectTextAndPatch) {
  Bytes out;
  appendText(out, "MAGIC");
  appendU64(out, 0);
  // Offset 5 is the first byte after the five text bytes, which is the u64 slot.
  patchLe(out, 5, 0x1122334455667788ULL, 8);
  ByteReader r(out);
  EXPECT_FALSE(r.expectText("MAGIX"));
  EXPECT_EQ(r.position(), 0u);
  EXPECT_TRUE(r.expectText("MAGIC"));
  std::uint64_t v = 0;
  ASSERT_TRUE(r.readU64(v));
  EXPECT_EQ(v, 0x1122334455667788ULL);
  // The buffer holds 5 + 8 = 13 bytes, and 8 bytes at offset 10 would end at 18.
  EXPECT_THROW(patchLe(out, 10, 0, 8), std::out_of_range);
}
