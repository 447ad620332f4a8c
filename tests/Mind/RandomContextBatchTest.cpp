/*
 * Tests commitBatch, which takes the raw state a caller reached by drawing on a copy of a stream
 * and brings the stored stream to it. Streams are set up in mode 0, 1 or 2 (used here as generate,
 * record and replay) by deserializing a hand-built blob. Record mode appends the batch's outputs.
 * Replay mode checks them against the recording and advances its position. A refused target leaves
 * the stream as it was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Mind/RandomContext.h"
#include "Core/Runtime/ReplayExhausted.h"
#include "tests/Support/ExpectThrow.h"

using namespace Pelorin::Core;
using Pelorin::Core::Mind::RandomContext;
using Pelorin::Core::Mind::RandomStream;

namespace {

// SplitMix64's increment: each draw adds it to the state modulo 2^64, so a batch of n draws moves
// the state by n * kGamma.
constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ULL;

// A context holding one stream ("spontaneous", 0) in the given mode; only a
// loaded snapshot can set a mode.
RandomContext contextWith(std::uint8_t mode, std::uint64_t state,
                          const std::vector<std::uint64_t>& recorded = {},
                          std::uint64_t replayPosition = 0) {
  // Fields in the order the reader takes them: magic, master seed 7, stream count 1,
  // length-prefixed name, index 0, state, mode, replay position, then the recorded count and
  // values.
  Bytes blob;
  appendText(blob, std::string_view("RNDCTX1\0", 8));
  appendU64(blob, 7);
  appendU32(blob, 1);
  appendString32(blob, "spontaneous");
  appendU64(blob, 0);
  appendU64(blob, state);
  appendU8(blob, mode);
  appendU64(blob, replayPosition);
  appendU64(blob, recorded.size());
  for (std::uint64_t v : recorded) appendU64(blob, v);
  RandomContext context;
  EXPECT_TRUE(context.deserialize(blob));
  return context;
}

// state is taken by value, so this returns the next count outputs from that state without touching
// the caller's variable.
std::vector<std::uint64_t> draws(std::uint64_t state, int count) {
  std::vector<std::uint64_t> out;
  for (int i = 0; i < count; ++i) out.push_back(RandomContext::splitMixNext(state));
  return out;
}

}  // namespace

TEST(RandomContextBatchTest, SplitMixNextFollowsTheReferenceSequence) {
  // The published SplitMix64 outputs for seed 0.
  std::uint64_t state = 0;
  EXPECT_EQ(RandomContext::splitMixNext(state), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(state, kGamma);
  EXPECT_EQ(RandomContext::splitMixNext(state), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(RandomContext::splitMixNext(state), 0x06c45d188009454fULL);
}

TEST(RandomContextBatchTest, RawStateCreatesTheStreamWithItsDerivedSeed) {
  RandomContext context(42);
  // rawState creates the stream on first use and returns its state without a draw, so a second
  // call sees the same value and the table still holds one stream.
  const std::uint64_t raw = context.rawState("spontaneous", 3);
  EXPECT_EQ(raw, RandomContext::deriveSeed(42, "spontaneous", 3));
  EXPECT_EQ(context.streams().size(), 1u);
  EXPECT_EQ(context.rawState("spontaneous", 3), raw);
}

TEST(RandomContextBatchTest, UnchangedStateIsANoOpInEveryMode) {
  for (std::uint8_t mode : {0, 1, 2}) {
    RandomContext context = contextWith(mode, 1234, {5, 6}, 1);
    // A target equal to the current state is a batch of zero draws, so in none of the three modes
    // is anything recorded or consumed.
    context.commitBatch("spontaneous", 0, 1234);
    const RandomStream& s = context.findOrCreate("spontaneous", 0);
    EXPECT_EQ(s.state, 1234u) << int(mode);
    EXPECT_EQ(s.recorded, (std::vector<std::uint64_t>{5, 6})) << int(mode);
    EXPECT_EQ(s.replayPosition, 1u) << int(mode);
  }
}

TEST(RandomContextBatchTest, CommitAdvancesByTheStepsTakenOnACopy) {
  const std::uint64_t start = 0x0123456789abcdefULL;
  std::uint64_t copy = start;
  const std::vector<std::uint64_t> made = draws(start, 3);
  // Three draws on the copy, as a batching caller would make, leave it at start + 3 * kGamma.
  for (int i = 0; i < 3; ++i) RandomContext::splitMixNext(copy);

  RandomContext generate = contextWith(0, start);
  generate.commitBatch("spontaneous", 0, copy);
  EXPECT_EQ(generate.findOrCreate("spontaneous", 0).state, copy);
  EXPECT_TRUE(generate.findOrCreate("spontaneous", 0).recorded.empty());

  RandomContext record = contextWith(1, start, {99});
  record.commitBatch("spontaneous", 0, copy);
  const RandomStream& s = record.findOrCreate("spontaneous", 0);
  EXPECT_EQ(s.state, copy);
  // Record mode appends the three outputs regenerated from start after the 99 that was already
  // recorded.
  EXPECT_EQ(s.recorded, (std::vector<std::uint64_t>{99, made[0], made[1], made[2]}));

  // A replay of exactly that recording passes and consumes it.
  RandomContext replay = contextWith(2, start, made);
  replay.commitBatch("spontaneous", 0, copy);
  EXPECT_EQ(replay.findOrCreate("spontaneous", 0).replayPosition, 3u);
}

TEST(RandomContextBatchTest, UnreachableTargetsAreRefusedUnchanged) {
  const std::uint64_t start = 555;
  // One step backwards, one step past the largest batch accepted below, and a bare offset of 1.
  const std::uint64_t targets[] = {start - kGamma, start + 1000000001ULL * kGamma, start + 1};
  for (std::uint64_t target : targets) {
    RandomContext context = contextWith(1, start);
    test_support::expectThrow<std::logic_error>(
        [&] { context.commitBatch("spontaneous", 0, target); },
        "RandomContext raw state is not a reachable batch");
    EXPECT_EQ(context.findOrCreate("spontaneous", 0).state, start);
    EXPECT_TRUE(context.findOrCreate("spontaneous", 0).recorded.empty());
  }
  // The largest batch still accepted (generate mode needs no walk).
  RandomContext context = contextWith(0, start);
  context.commitBatch("spontaneous", 0, start + 1000000000ULL * kGamma);
  EXPECT_EQ(context.findOrCreate("spontaneous", 0).state, start + 1000000000ULL * kGamma);
}

TEST(RandomContextBatchTest, ReplayPastTheRecordingIsExhausted) {
  const std::uint64_t start = 77;
  const std::vector<std::uint64_t> made = draws(start, 3);
  RandomContext context = contextWith(2, start, {made[0], made[1]});
  // A target three steps ahead needs a third recorded draw, but only two are there.
  std::uint64_t target = start + 3 * kGamma;
  test_support::expectThrow<Runtime::ReplayExhausted>(
      [&] { context.commitBatch("spontaneous", 0, target); },
      "RandomContext replay exhausted: spontaneous");
  // The two replayed draws stay applied.
  const RandomStream& s = context.findOrCreate("spontaneous", 0);
  EXPECT_EQ(s.replayPosition, 2u);
}

TEST(RandomContextBatchTest, ReplayOfADifferentDrawFails) {
  const std::uint64_t start = 77;
  const std::vector<std::uint64_t> made = draws(start, 2);
  // The second value has its lowest bit flipped, so the first draw matches and the second does
  // not, yet the position reads 2 after the throw.
  RandomContext context = contextWith(2, start, {made[0], made[1] ^ 1});
  test_support::expectThrow<std::runtime_error>(
      [&] { context.commitBatch("spontaneous", 0, start + 2 * kGamma); },
      "RandomContext replay differs from generated stream: spontaneous");
  EXPECT_EQ(context.findOrCreate("spontaneous", 0).replayPosition, 2u);
}
