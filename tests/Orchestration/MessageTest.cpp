/*
 * Checks the plain data types that carry a message between engines: the defaults of Message and
 * its PayloadHandle, how MessageId and TensorPlacement order and compare, and that copies and
 * moves of a Message or a handle keep their strings and vectors apart. Each test builds values
 * directly and compares fields, so a changed default or comparison operator shows up here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "Core/Orchestration/Message.h"

namespace Pelorin::Core::Orchestration {
namespace {

TEST(MessageTest, DefaultsAreEmptyHostFloat32AndUnsealed) {
  const Message m;
  EXPECT_EQ(m.id, (MessageId{0, 0}));
  EXPECT_TRUE(m.connection.empty() && m.sourceEngine.empty() && m.sourcePort.empty());
  EXPECT_TRUE(m.destinationEngine.empty() && m.destinationPort.empty() && m.schema.empty());
  EXPECT_TRUE(m.provenance.empty() && m.replayId.empty());
  EXPECT_EQ(m.producerEpoch, 0u);
  EXPECT_EQ(m.modelTime, 0);
  EXPECT_FALSE(m.stamp.has_value());
  EXPECT_EQ(m.sequence, 0u);

  const PayloadHandle& h = m.payload;
  EXPECT_TRUE(h.store.empty());
  EXPECT_EQ(h.slot, 0u);
  EXPECT_EQ(h.generation, 0u);
  EXPECT_EQ(h.ownerEpoch, 0u);
  EXPECT_EQ(h.contentHash, 0u);
  EXPECT_EQ(h.sealed, 0u);
  EXPECT_TRUE(h.descriptor.schema.empty());
  EXPECT_TRUE(h.descriptor.shape.empty());
  // The default dtype is pinned by its number 6, the same value the IR and embedding-space tests
  // expect when no dtype is set.
  EXPECT_EQ(static_cast<int>(h.descriptor.dtype), 6);
  EXPECT_EQ(h.descriptor.format, 0u);
  EXPECT_EQ(h.descriptor.placement, (TensorPlacement{0, 0, 0}));
}

// Each row is checked with <, > and != so both directions of the operators are covered; the kHigh
// rows would fail if the words were compared as signed, where 2^63 would read as negative.
TEST(MessageTest, IdsOrderByEpochThenSerialAsUnsignedWords) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kHigh = std::uint64_t{1} << 63;
  struct Row {
    MessageId a, b;  // expected a < b
  } rows[] = {
      {{1, kMax}, {2, 0}},  // epoch decides before serial
      {{1, 5}, {1, 6}},
      {{1, 0}, {kHigh, 0}},  // top bit set is large, not negative
      {{3, 1}, {3, kHigh}},
  };
  for (const Row& r : rows) {
    EXPECT_LT(r.a, r.b) << r.a.epoch << "/" << r.a.serial;
    EXPECT_GT(r.b, r.a);
    EXPECT_NE(r.a, r.b);
  }
  EXPECT_EQ((MessageId{4, 9}), (MessageId{4, 9}));
}

TEST(MessageTest, PlacementsAreEqualOnlyWhenAllThreeWordsAre) {
  const TensorPlacement host;
  EXPECT_EQ(host, (TensorPlacement{0, 0, 0}));
  EXPECT_NE(host, (TensorPlacement{1, 0, 0}));
  EXPECT_NE(host, (TensorPlacement{0, 1, 0}));
  EXPECT_NE(host, (TensorPlacement{0, 0, 1}));
}

// The strings are longer than a typical small-string buffer, so copies must get their own storage
// and a move hands the heap buffer over.
TEST(MessageTest, CopiesAreIndependentAndMovedFromHandleIsEmpty) {
  Message m;
  m.connection = "c.links-the-two-engines-together";
  m.stamp = -4;
  m.payload.store = "a-store-id-long-enough-to-live-on-the-heap";
  m.payload.descriptor.schema = "Vector/1";
  m.payload.descriptor.shape = {2, 3};
  m.payload.sealed = 1;

  Message copy = m;
  copy.payload.descriptor.shape.push_back(4);
  copy.connection += "x";
  EXPECT_EQ(m.payload.descriptor.shape, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(m.connection, "c.links-the-two-engines-together");
  EXPECT_EQ(copy.stamp, std::optional<std::int64_t>(-4));

  // Moving only the handle out of m still empties m.payload's store, shape and schema.
  PayloadHandle moved = std::move(m.payload);
  EXPECT_EQ(moved.store, "a-store-id-long-enough-to-live-on-the-heap");
  EXPECT_EQ(moved.descriptor.shape, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_TRUE(m.payload.store.empty());
  EXPECT_TRUE(m.payload.descriptor.shape.empty());
  EXPECT_TRUE(m.payload.descriptor.schema.empty());

  Message target;
  target = std::move(copy);
  EXPECT_EQ(target.payload.descriptor.shape, (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_TRUE(copy.payload.descriptor.shape.empty());
}

}  // namespace
}  // namespace Pelorin::Core::Orchestration
