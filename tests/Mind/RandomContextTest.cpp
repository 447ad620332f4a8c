/*
 * Pins RandomContext's seed derivation, its stream table and its snapshot format. Seeds are
 * checked against fixed 64- and 32-bit vectors, and streams are shown to keep their address as the
 * table grows. serialize is checked byte for byte against hex written by hand or built by
 * makeBlob, which writes streams in whatever order it is given. deserialize must either take a
 * whole valid blob, replacing the seed and every stream, or refuse it and leave the context as it
 * was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Mind/RandomContext.h"

using namespace Pelorin::Core;
using Pelorin::Core::Mind::RandomContext;

namespace {

// Turns each pair of hex digits into one byte; an odd length is flagged, and the loop bound drops
// its last digit.
std::vector<std::uint8_t> fromHex(std::string_view hex) {
  EXPECT_EQ(hex.size() % 2, 0u);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A stream as written field by field in a hand-made blob.
struct BlobStream {
  std::string name;
  std::uint64_t index = 0;
  std::uint64_t state = 0;
  std::uint8_t mode = 0;
  std::uint64_t replayPosition = 0;
  std::vector<std::uint64_t> recorded;
};

// Writes a blob in the given stream order; `declaredCount` < 0 uses the real count.
Bytes makeBlob(std::uint64_t seed, const std::vector<BlobStream>& streams,
               long long declaredCount = -1) {
  // After the 8-byte magic, the seed and the 32-bit count, each stream is a 32-bit name length,
  // the raw name bytes with no terminator, then index, state, one mode byte, replay position,
  // recorded count and the recorded values.
  Bytes out;
  appendText(out, std::string_view("RNDCTX1\0", 8));
  appendU64(out, seed);
  // A declaredCount that disagrees with the streams written lets a test build a blob that claims
  // more streams than it holds.
  appendU32(out, static_cast<std::uint32_t>(declaredCount < 0 ? streams.size() : declaredCount));
  for (const BlobStream& s : streams) {
    appendU32(out, static_cast<std::uint32_t>(s.name.size()));
    appendText(out, s.name);
    appendU64(out, s.index);
    appendU64(out, s.state);
    appendU8(out, s.mode);
    appendU64(out, s.replayPosition);
    appendU64(out, s.recorded.size());
    for (std::uint64_t v : s.recorded) appendU64(out, v);
  }
  return out;
}

}  // namespace

TEST(RandomContextTest, DerivedSeedsMatchKnownVectors) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    std::uint64_t seed;
    std::string name;
    std::uint64_t index;
    std::uint64_t expected64;
    std::uint32_t expected32;
  };
  const std::vector<Row> rows = {
      {0, "init", 0, 0x16863b827597f16fULL, 0x6311caedu},
      {0, "init", 1, 0x7a98a20510f394efULL, 0x6a6b36eau},
      {42, "spontaneous", 7, 0x782d19e8c9fae57fULL, 0xb1d7fc97u},
      {0, "", 0, 0xd8ca223191770d4fULL, 0x49bd2f7eu},
      // The master seed plus the increment wraps.
      {kMax, "growth", 3, 0x01c38479b3b973e9ULL, 0xb27af790u},
      // Names are bytes: high bytes and an embedded zero count.
      {123456789, std::string("\xff\x00\x61", 3), kMax, 0x86d0270586639085ULL, 0x00b3b780u},
  };
  // Each row pins both the 64-bit seed and its 32-bit form for the same master seed, name and
  // index.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name + " #" + std::to_string(r.index));
    EXPECT_EQ(RandomContext::deriveSeed(r.seed, r.name, r.index), r.expected64);
    EXPECT_EQ(RandomContext::deriveSeed32(r.seed, r.name, r.index), r.expected32);
  }
}

TEST(RandomContextTest, ThirtyTwoBitFoldIsNeverZero) {
  // Halves that cancel, as in 0x12345678 on both sides, give the same fixed nonzero 0x6D2B79F5 as
  // a zero input; with one half zero, the other half comes out unchanged.
  EXPECT_EQ(Mind::detail::foldSeed32(0x1234567812345678ULL), 0x6D2B79F5u);
  EXPECT_EQ(Mind::detail::foldSeed32(0), 0x6D2B79F5u);
  EXPECT_EQ(Mind::detail::foldSeed32(0x0000000100000000ULL), 1u);
  EXPECT_EQ(Mind::detail::foldSeed32(0xFFFFFFFF00000000ULL), 0xFFFFFFFFu);
}

TEST(RandomContextTest, StreamsAreCreatedOnceAndStayInPlace) {
  RandomContext ctx(0);
  const Mind::RandomStreamRef init = ctx.stream("init", 0);
  ASSERT_NE(init.state, nullptr);
  // A new stream starts at deriveSeed of master seed, name and index, which here is the seed-0
  // "init" #0 vector above.
  EXPECT_EQ(*init.state, 0x16863b827597f16fULL);
  EXPECT_EQ(init.name, "init");

  *init.state = 77;  // as a draw would
  const Mind::RandomStreamRef again = ctx.stream("init", 0);
  // The same key gives back the same state pointer, so a write through a ref persists.
  EXPECT_EQ(again.state, init.state);
  EXPECT_EQ(*again.state, 77u);

  const Mind::RandomStreamRef other = ctx.stream("init", 1);
  EXPECT_EQ(*other.state, 0x7a98a20510f394efULL);
  // Many more streams force the map to grow; earlier references still hold.
  for (std::uint64_t i = 0; i < 2000; ++i) ctx.stream("spontaneous", i);
  EXPECT_EQ(ctx.stream("init", 0).state, init.state);
  EXPECT_EQ(*init.state, 77u);
  EXPECT_EQ(init.name, "init");
  EXPECT_EQ(ctx.streams().size(), 2002u);

  // findOrCreate on an unseen key makes a stream in mode 0 with the derived seed, no recording and
  // replay position 0.
  Mind::RandomStream& rec = ctx.findOrCreate("fresh", 9);
  EXPECT_EQ(rec.state, RandomContext::deriveSeed(0, "fresh", 9));
  EXPECT_EQ(rec.mode, 0);
  EXPECT_TRUE(rec.recorded.empty());
  EXPECT_EQ(rec.replayPosition, 0u);
}

TEST(RandomContextTest, EmptyContextIsTwentyBytesAndReadsBack) {
  const RandomContext ctx(0x0102030405060708ULL);
  const Bytes blob = ctx.serialize();
  // Twenty bytes: the 8-byte magic, the 8-byte master seed and a 4-byte stream count of zero.
  EXPECT_EQ(blob, fromHex("524e444354583100"
                          "0807060504030201"
                          "00000000"));

  RandomContext back(5);
  back.stream("x", 1);
  // deserialize replaces everything, so the "x" stream made on back and its seed 5 are gone.
  ASSERT_TRUE(back.deserialize(blob));
  EXPECT_EQ(back.masterSeed(), 0x0102030405060708ULL);
  EXPECT_TRUE(back.streams().empty());
}

TEST(RandomContextTest, BlobIsCanonicalWhateverTheCreationOrder) {
  // Expected bytes written independently: streams sorted by unsigned name
  // bytes (shorter first on a common prefix), then index, states derived from
  // master seed 5.
  const Bytes expected = fromHex(
      "524e444354583100050000000000000006000000000000000300000000000000a43cf74c6998df340000"
      "0000000000000000000000000000000100000061010000000000000087eac72554ef8163000000000000"
      "0000000000000000000000010000006102000000000000006200e3ddc70e98a900000000000000000000"
      "00000000000000020000006162000000000000000038826a7e3d43f40a00000000000000000000000000"
      "0000000001000000620000000000000000496e7860ed07cd6d0000000000000000000000000000000000"
      "01000000800000000000000000883ea784704b766c0000000000000000000000000000000000");
  // Guards the hand-typed hex: six streams at 37 bytes each plus their name lengths (0+1+1+2+1+1 =
  // 6) give 228, and the 20-byte header makes 248.
  ASSERT_EQ(expected.size(), 248u);

  RandomContext forward(5);
  for (const auto& [name, index] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"b", 0}, {"a", 2}, {"ab", 0}, {"\x80", 0}, {"a", 1}, {"", 3}}) {
    forward.stream(name, index);
  }
  RandomContext backward(5);
  for (const auto& [name, index] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"", 3}, {"a", 1}, {"\x80", 0}, {"ab", 0}, {"a", 2}, {"b", 0}}) {
    backward.stream(name, index);
  }
  // Both creation orders must give the same bytes, so serialize writes sorted order, not creation
  // order.
  EXPECT_EQ(forward.serialize(), expected);
  EXPECT_EQ(backward.serialize(), expected);
}

TEST(RandomContextTest, RecordAndReplayStateRoundTripsInCanonicalOrder) {
  // A hand-written blob in non-canonical order, carrying every mode.
  const Bytes shuffled = fromHex(
      "524e444354583100efcdab000000000004000000020000007a7a01000000000000001111000000000000"
      "010000000000000000020000000000000007000000000000000800000000000000010000007a09000000"
      "00000000222200000000000002010000000000000001000000000000000300000000000000010000007a"
      "02000000000000003333000000000000000000000000000000000000000000000001000000ff00000000"
      "000000004444000000000000020200000000000000020000000000000001000000000000000200000000"
      "000000");
  const Bytes canonical = fromHex(
      "524e444354583100efcdab000000000004000000010000007a0200000000000000333300000000000000"
      "00000000000000000000000000000000010000007a090000000000000022220000000000000201000000"
      "0000000001000000000000000300000000000000020000007a7a01000000000000001111000000000000"
      "01000000000000000002000000000000000700000000000000080000000000000001000000ff00000000"
      "000000004444000000000000020200000000000000020000000000000001000000000000000200000000"
      "000000");

  RandomContext ctx(1);
  // Loading keeps each stream's fields as written, whatever order the streams have in the blob.
  ASSERT_TRUE(ctx.deserialize(shuffled));
  EXPECT_EQ(ctx.masterSeed(), 0xABCDEFu);
  ASSERT_EQ(ctx.streams().size(), 4u);
  const Mind::RandomStream& zz = ctx.findOrCreate("zz", 1);
  EXPECT_EQ(zz.state, 0x1111u);
  EXPECT_EQ(zz.mode, 1);
  EXPECT_EQ(zz.recorded, (std::vector<std::uint64_t>{7, 8}));
  EXPECT_EQ(zz.replayPosition, 0u);
  const Mind::RandomStream& z9 = ctx.findOrCreate("z", 9);
  EXPECT_EQ(z9.mode, 2);
  EXPECT_EQ(z9.replayPosition, 1u);
  EXPECT_EQ(ctx.streams().size(), 4u);  // both lookups found existing streams
  // Writing back re-sorts the streams, giving the canonical blob rather than the one that was
  // read.
  EXPECT_EQ(ctx.serialize(), canonical);
}

TEST(RandomContextTest, RejectedBlobsLeaveTheContextUntouched) {
  const BlobStream good{"rate", 4, 0x55, 2, 1, {10, 20}};
  // A valid two-stream blob: rate #4 is in mode 2 at position 1 of two recorded values, and rate
  // #5 is in mode 0 with nothing recorded.
  const Bytes valid = makeBlob(7, {good, BlobStream{"rate", 5, 0x66, 0, 0, {}}});

  BlobStream mode3 = good;
  mode3.mode = 3;
  BlobStream replayPast = good;
  replayPast.replayPosition = 3;

  Bytes trailing = valid;
  trailing.push_back(0);
  Bytes badMagic = valid;
  // Index 7 is the magic's final zero byte.
  badMagic[7] = '1';
  // A recorded count larger than what is left after it.
  Bytes hugeRecorded = makeBlob(7, {BlobStream{"r", 0, 1, 0, 0, {}}});
  // With an empty recording, the last 8 bytes are the recorded count; 2^61 values cannot fit in
  // what remains after it.
  patchLe(hugeRecorded, hugeRecorded.size() - 8, 0x2000000000000000ULL, 8);
  // A name length larger than the rest of the blob.
  Bytes hugeName = makeBlob(7, {BlobStream{"r", 0, 1, 0, 0, {}}});
  // Offset 20 lies past the 8-byte magic, 8-byte seed and 4-byte count, so this overwrites the
  // first stream's name length.
  patchLe(hugeName, 20, 0xFFFFFFF0u, 4);

  struct Row {
    const char* name;
    Bytes blob;
  };
  const std::vector<Row> rows = {
      {"mode 3", makeBlob(7, {mode3})},
      {"replay position past recording", makeBlob(7, {replayPast})},
      {"one trailing byte", trailing},
      {"duplicated key", makeBlob(7, {good, good})},
      {"bad magic", badMagic},
      {"more streams declared than present", makeBlob(7, {good}, 2)},
      {"recorded count past the end", hugeRecorded},
      {"name length past the end", hugeName},
      {"shorter than the magic", Bytes{'R', 'N', 'D'}},
  };

  RandomContext ctx(99);
  ctx.stream("keep", 4);
  const Bytes before = ctx.serialize();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(ctx.deserialize(r.blob));
    EXPECT_EQ(ctx.serialize(), before);
  }
  // Every proper prefix of the valid blob, the empty one included, must be refused as well.
  for (std::size_t cut = 0; cut < valid.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    EXPECT_FALSE(ctx.deserialize(std::span<const std::uint8_t>(valid.data(), cut)));
    EXPECT_EQ(ctx.serialize(), before);
  }

  // The same streams on their limits are fine.
  BlobStream atEnd = good;
  // A replay position equal to the recording's length is accepted, as is mode 1 on a stream with
  // nothing recorded.
  atEnd.replayPosition = 2;
  ASSERT_TRUE(ctx.deserialize(makeBlob(7, {atEnd, BlobStream{"rate", 5, 0x66, 1, 0, {}}})));
  EXPECT_EQ(ctx.masterSeed(), 7u);
  EXPECT_EQ(ctx.streams().size(), 2u);
  // A successful load replaces the streams, so "keep", made before the refused blobs, is gone.
  EXPECT_EQ(ctx.streams().count(Mind::StreamKey{"keep", 4}), 0u);
  ASSERT_TRUE(ctx.deserialize(valid));
}

TEST(RandomContextTest, MoveAssignmentTakesSeedAndStreams) {
  RandomContext target(1);
  target.stream("old", 0);
  RandomContext source(2);
  source.stream("new", 3);
  const Bytes expected = source.serialize();
  // After the move, target holds only source's seed and streams; its own "old" stream is dropped.
  target = std::move(source);
  EXPECT_EQ(target.masterSeed(), 2u);
  EXPECT_EQ(target.serialize(), expected);
  // New streams derive from the new master seed.
  EXPECT_EQ(*target.stream("init", 0).state, RandomContext::deriveSeed(2, "init", 0));
}
