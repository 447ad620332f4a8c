/*
 * Tests TraceRecorder's constructor checks, its binding and duplicate-id checks, the index it
 * assigns, and its two overflow policies. boundEvent produces an event carrying system hash 11,
 * manifest hash 22 and replay id "run", which matches every recorder built here. messageEvent adds
 * a message id with a chosen serial.
 */
#include <gtest/gtest.h>

#include <string>

#include "Core/Orchestration/TraceRecorder.h"
#include "tests/Support/ExpectThrow.h"

using namespace Pelorin::Core::Orchestration;
using test_support::expectThrow;

namespace {

// The default index of 99 is never what gets stored: recorded events come out indexed 0, 1, 2, so
// the recorder assigns its own index.
TraceEvent boundEvent(std::uint64_t producerIndex = 99) {
  TraceEvent e;
  e.index = producerIndex;
  e.systemHash = 11;
  e.manifestHash = 22;
  e.replayId = "run";
  return e;
}

TraceEvent messageEvent(std::uint64_t serial) {
  TraceEvent e = boundEvent();
  e.eventKind = 3;
  e.messageId = {1, serial};
  e.hasMessageId = 1;
  return e;
}

}  // namespace

// Each call leaves exactly one of capacity, system hash, manifest hash or replay id zero or empty.
// The second argument is 0 in all four calls, so each refusal comes from that one field.
TEST(TraceRecorder, ConstructorRequiresBoundsAndBinding) {
  const char* message = "trace recorder requires bounded capacity and replay identity";
  expectThrow<std::invalid_argument>([] { TraceRecorder(0, 0, 1, 1, "r"); }, message);
  expectThrow<std::invalid_argument>([] { TraceRecorder(1, 0, 0, 1, "r"); }, message);
  expectThrow<std::invalid_argument>([] { TraceRecorder(1, 0, 1, 0, "r"); }, message);
  expectThrow<std::invalid_argument>([] { TraceRecorder(1, 0, 1, 1, ""); }, message);
}

// Events without a message id are never checked for duplicates, so both are kept. A replay id
// differing only in case, or a different manifest hash, throws. Refused events take no index, so
// exactly three events get indices 0, 1, 2 and the trace stays complete.
TEST(TraceRecorder, RecordsInOrderAndRefusesForeignOrRepeatedEvents) {
  TraceRecorder recorder(10, TraceRecorder::kDrop, 11, 22, "run");
  EXPECT_EQ(recorder.record(boundEvent(7)), RecordOutcome::Recorded);
  EXPECT_EQ(recorder.record(boundEvent(7)), RecordOutcome::Recorded);  // no message id: both kept
  EXPECT_EQ(recorder.record(messageEvent(1)), RecordOutcome::Recorded);
  expectThrow<std::invalid_argument>([&] { recorder.record(messageEvent(1)); },
                                     "duplicate traced message id");
  TraceEvent foreign = boundEvent();
  foreign.replayId = "ruN";
  expectThrow<std::invalid_argument>([&] { recorder.record(foreign); },
                                     "trace event binding mismatch");
  TraceEvent otherManifest = boundEvent();
  otherManifest.manifestHash = 23;
  expectThrow<std::invalid_argument>([&] { recorder.record(otherManifest); },
                                     "trace event binding mismatch");
  ASSERT_EQ(recorder.events().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(recorder.events()[i].index, i);
  EXPECT_TRUE(recorder.complete());
}

// Both recorders have capacity 2. Under kSaturate every later record returns Saturated and skips
// the binding and duplicate checks, even for a foreign system hash or the repeated id 1. Under
// kDrop each later record returns DroppedFull and the first two events stay. Either policy marks
// the trace incomplete.
TEST(TraceRecorder, OverflowDropsOrSaturates) {
  TraceRecorder saturating(2, TraceRecorder::kSaturate, 11, 22, "run");
  EXPECT_EQ(saturating.record(messageEvent(1)), RecordOutcome::Recorded);
  EXPECT_EQ(saturating.record(messageEvent(2)), RecordOutcome::Recorded);
  EXPECT_EQ(saturating.record(messageEvent(3)), RecordOutcome::Saturated);
  EXPECT_FALSE(saturating.complete());
  TraceEvent foreign = boundEvent();
  foreign.systemHash = 5;
  EXPECT_EQ(saturating.record(foreign), RecordOutcome::Saturated);  // no further checks
  EXPECT_EQ(saturating.record(messageEvent(1)), RecordOutcome::Saturated);
  EXPECT_EQ(saturating.events().size(), 2u);

  TraceRecorder dropping(2, TraceRecorder::kDrop, 11, 22, "run");
  dropping.record(messageEvent(1));
  dropping.record(messageEvent(2));
  EXPECT_EQ(dropping.record(messageEvent(3)), RecordOutcome::DroppedFull);
  EXPECT_EQ(dropping.record(messageEvent(4)), RecordOutcome::DroppedFull);
  EXPECT_FALSE(dropping.complete());
  ASSERT_EQ(dropping.events().size(), 2u);
  EXPECT_EQ(dropping.events()[1].messageId, (MessageId{1, 2}));
}
