/*
 * Tests model-time arithmetic, window indexing and the fixed binary images of Event and
 * NeuronState. addTime must give exact sums up to both limits of ModelTime and throw TimeOverflow
 * one step past them. The image tests pin byte offsets and little-endian order. They check that a
 * short image or a nonzero reserved byte is refused without filling the record or moving the
 * reader.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "Core/Dpsh/Event.h"
#include "Core/Dpsh/ModelTime.h"
#include "Core/Dpsh/NeuronKernel.h"
#include "tests/Support/ExpectThrow.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Dpsh;

TEST(ModelTimeCodecTest, CheckedAdditionRefusesEveryOverflow) {
  constexpr ModelTime kMax = std::numeric_limits<ModelTime>::max();
  constexpr ModelTime kMin = std::numeric_limits<ModelTime>::min();
  EXPECT_EQ(addTime(kMax - 5, 5), kMax);
  EXPECT_EQ(addTime(kMin + 5, -5), kMin);
  EXPECT_EQ(addTime(kMax, 0), kMax);
  EXPECT_EQ(addTime(kMin, 0), kMin);
  // The signs differ, so the sum kMax + kMin = −1 cannot overflow.
  EXPECT_EQ(addTime(kMax, kMin), -1);
  // Each pair lands one step outside the range; for example kMax − 4 + 5 = kMax + 1 and −2 + kMin
  // + 1 = kMin − 1.
  const std::pair<ModelTime, ModelTime> overflowing[] = {{kMax - 4, 5}, {kMax, 1}, {kMin + 4, -5},
                                                         {kMin, -1},    {1, kMax}, {-2, kMin + 1}};
  for (const auto& [a, b] : overflowing) {
    test_support::expectThrow<TimeOverflow>([&] { addTime(a, b); }, "DPSH model time overflow");
  }
  // Window indexes round toward zero.
  EXPECT_EQ(windowIndex(25, 10), 2);
  // −5 / 10 = −0.5 truncates to 0, and −15 / 10 = −1.5 truncates to −1, not −2.
  EXPECT_EQ(windowIndex(-5, 10), 0);
  EXPECT_EQ(windowIndex(-15, 10), -1);
}

TEST(ModelTimeCodecTest, EventImageHasFixedOffsetsAndZeroReservedBytes) {
  Event e;
  e.time = -2;
  e.id = 0x0102030405060708ULL;
  e.kind = 3;
  e.source = 1000001;
  e.target = 9;
  e.edge = 11;
  e.weight = -0.25;
  e.extra = 0xabcdefULL;
  Bytes out;
  writeRecord(out, e);
  ASSERT_EQ(out.size(), 64u);
  // −2 in two's complement is 0xfe followed by seven 0xff bytes.
  EXPECT_EQ(out[0], 0xfe);  // -2, little-endian
  EXPECT_EQ(out[7], 0xff);
  // The id's lowest byte comes first at offset 8.
  EXPECT_EQ(out[8], 0x08);
  EXPECT_EQ(out[16], 3);
  // Bytes 17 to 23 after the one-byte kind are reserved and must be zero.
  for (int i = 17; i < 24; ++i) EXPECT_EQ(out[i], 0) << i;
  EXPECT_EQ(out[24], 1000001 & 0xff);
  EXPECT_EQ(out[32], 9);
  EXPECT_EQ(out[40], 11);
  EXPECT_EQ(out[55], 0xbf);  // sign and exponent of -0.25
  // The low byte of 0xabcdef, written first at offset 56.
  EXPECT_EQ(out[56], 0xef);

  ByteReader in(out);
  Event back;
  ASSERT_TRUE(readRecord(in, back));
  EXPECT_TRUE(in.atEnd());
  EXPECT_EQ(back.time, e.time);
  EXPECT_EQ(back.id, e.id);
  EXPECT_EQ(back.kind, e.kind);
  EXPECT_EQ(back.source, e.source);
  EXPECT_EQ(back.target, e.target);
  EXPECT_EQ(back.edge, e.edge);
  EXPECT_EQ(back.weight, e.weight);
  EXPECT_EQ(back.extra, e.extra);

  // A short image, or one with a reserved byte that is not zero (it would
  // be saved back as zero), reads nothing and moves nothing.
  Bytes reserved = out;
  // Byte 20 lies inside the reserved bytes 17 to 23.
  reserved[20] = 0x77;
  for (const auto& [name, image] :
       {std::pair{"short", Bytes(out.begin(), out.begin() + 63)}, std::pair{"reserved", reserved}}) {
    ByteReader refused(image);
    Event untouched;
    untouched.id = 5;
    EXPECT_FALSE(readRecord(refused, untouched)) << name;
    EXPECT_EQ(untouched.id, 5u) << name;
    EXPECT_EQ(refused.position(), 0u) << name;
  }
}

TEST(ModelTimeCodecTest, NeuronStateImageRoundTrips) {
  // Five 8-byte fields, which together fill the 40-byte image.
  NeuronState s{1.5, -2.25, 77, 99, 1e6};
  Bytes out;
  writeRecord(out, s);
  ASSERT_EQ(out.size(), 40u);
  ByteReader in(out);
  NeuronState back;
  ASSERT_TRUE(readRecord(in, back));
  EXPECT_EQ(back.v, 1.5);
  EXPECT_EQ(back.w, -2.25);
  EXPECT_EQ(back.lastUpdate, 77);
  EXPECT_EQ(back.refractoryUntil, 99);
  EXPECT_EQ(back.lastBound, 1e6);
  // One byte short of a full image.
  ByteReader shortIn(std::span<const std::uint8_t>(out.data(), 39));
  EXPECT_FALSE(readRecord(shortIn, back));
  EXPECT_EQ(shortIn.position(), 0u);
}
