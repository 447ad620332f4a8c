/*
 * Checks the input channel set, which turns a named injection into one event per target for an
 * IEventSink, and the prediction side, which holds local error channels, their predictors and
 * their latest error samples. RecordingSink only captures scheduled events, while a
 * BucketEventStore is used where the sink itself must refuse. Tests cover declaration checks,
 * timing and gain of injected events, per-channel counters on success and failure, error drive and
 * bound sums, and the byte layout of an error sample record.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Core/Dpsh/BucketEventStore.h"
#include "Core/Dpsh/InputChannels.h"
#include "Core/Dpsh/PredictionSide.h"
#include "tests/Support/ExpectThrow.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Dpsh;
using test_support::expectThrow;

namespace {

// Keeps every event and returns 100 plus the number kept, so the first id is 101.
struct RecordingSink : IEventSink {
  std::vector<Event> events;
  std::uint64_t schedule(const Event& event) override {
    events.push_back(event);
    return 100 + events.size();
  }
};

// With delay 0 and gain 1, events keep the injection's time and value.
InputChannelSpec channel(std::string name, std::vector<NodeId> targets, ModelTime delay = 0,
                         double gain = 1.0) {
  InputChannelSpec spec;
  spec.name = std::move(name);
  spec.targets = std::move(targets);
  spec.delay = delay;
  spec.gain = gain;
  return spec;
}

// Arguments follow ErrorChannel's field order: name, targets, precision, strength, clamp.
ErrorChannel errorChannel(std::string name, std::vector<NodeId> targets, double precision = 1.0,
                          double strength = 1.0, double clamp = 1.0) {
  return ErrorChannel{std::move(name), std::move(targets), precision, strength, clamp};
}

}  // namespace

TEST(ChannelsTest, InjectionBecomesOneEventPerTarget) {
  InputChannelSet set;
  set.add(channel("other", {2}));
  // add returns the new channel's index, 1 for the second channel.
  EXPECT_EQ(set.add(channel("top_down", {0, 1})), 1u);
  RecordingSink sink;
  const auto ids = set.inject("top_down", 5, 0.25, sink);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{101, 102}));
  ASSERT_EQ(sink.events.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sink.events[i].time, 5);
    EXPECT_EQ(sink.events[i].kind, 3);
    // The source is 1000000 plus the channel index: 1000001 for index 1 here, 1000000 for the
    // scaled set's only channel below.
    EXPECT_EQ(sink.events[i].source, 1000001u);
    EXPECT_EQ(sink.events[i].target, i);
    EXPECT_EQ(sink.events[i].weight, 0.25);
    EXPECT_EQ(sink.events[i].edge, 0u);
  }
  // Delay and gain.
  InputChannelSet scaled;
  scaled.add(channel("s", {4}, 7, -2.0));
  sink.events.clear();
  scaled.inject("s", 10, 0.5, sink);
  EXPECT_EQ(sink.events[0].time, 17);
  // Events land at injection time plus delay, 10 + 7 = 17, with value times gain, 0.5 * -2 = -1;
  // the stats keep 10, not 17.
  EXPECT_EQ(sink.events[0].weight, -1.0);
  EXPECT_EQ(sink.events[0].source, 1000000u);
  EXPECT_EQ(scaled.stats(0).scheduledEvents, 1u);
  EXPECT_EQ(scaled.stats(0).lastInjectionTime, 10);
}

TEST(ChannelsTest, InjectionTimeMovesOnlyForward) {
  InputChannelSet set;
  set.add(channel("top_down", {0, 1}));
  RecordingSink sink;
  set.inject("top_down", 5, 0.25, sink);
  // A second injection at the same time is accepted; only an earlier one is refused.
  set.inject("top_down", 5, 0.5, sink);
  expectThrow<InvalidModality>([&] { set.inject("top_down", 4, 0.5, sink); },
                               "input channel top_down moved back in time");
  // A bad value is refused before the time check, and counts nothing.
  expectThrow<InvalidModality>(
      [&] { set.inject("top_down", 1, std::numeric_limits<double>::quiet_NaN(), sink); },
      "an injected value must be finite");
  expectThrow<InvalidModality>([&] { set.inject("missing", 9, 1.0, sink); },
                               "unknown input channel missing");
  // Only the two accepted injections count, each scheduling two events; the three refused calls
  // change no counter.
  EXPECT_EQ(set.stats(0).injections, 2u);
  EXPECT_EQ(set.stats(0).scheduledEvents, 4u);
  EXPECT_EQ(set.stats(0).lastInjectionTime, 5);
}

TEST(ChannelsTest, ChannelDeclarationsAreChecked) {
  InputChannelSet set;
  set.add(channel("taken", {0}));
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    InputChannelSpec spec;
    const char* message;
  };
  // The row without targets also has delay -1, yet reports the missing targets, so that rule is
  // checked first.
  const Row rows[] = {
      {channel("", {0}), "an input channel must be named"},
      {channel("taken", {1}), "duplicate input channel taken"},
      {channel("N", {}, -1),
       "input channel N reaches no neuron; a channel without targets could not be disconnected "
       "in any measurable way"},
      {channel("N", {0}, -1), "input channel N has a negative delay"},
      {channel("N", {0}, 0, inf), "input channel N has a non-finite gain"},
      {channel("N", {0}, 0, std::nan("")), "input channel N has a non-finite gain"},
      {channel("N", {3, 3}), "input channel N repeats a target"},
  };
  for (const Row& row : rows) {
    expectThrow<InvalidModality>([&] { set.add(row.spec); }, row.message);
  }
  // Refused declarations add nothing, and find matches whole names only.
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(set.find("taken"), 0u);
  EXPECT_EQ(set.find("take"), std::nullopt);
}

TEST(ChannelsTest, DisconnectedChannelsDropInjections) {
  InputChannelSet set;
  set.add(channel("c", {0}));
  // Channel 0 gets gain 3, is marked disconnected and has fresh stats.
  set.restore(0, 3.0, false, ChannelStats{});
  RecordingSink sink;
  EXPECT_TRUE(set.inject("c", 1, 1.0, sink).empty());
  EXPECT_TRUE(sink.events.empty());
  // A dropped injection still counts and moves the last injection time, but schedules nothing.
  EXPECT_EQ(set.stats(0).injections, 1u);
  EXPECT_EQ(set.stats(0).droppedInjections, 1u);
  EXPECT_EQ(set.stats(0).lastInjectionTime, 1);
  EXPECT_EQ(set.channel(0).gain, 3.0);
}

TEST(ChannelsTest, ASinkFailureKeepsTheInjectionCounted) {
  BucketEventStore store(10, 4);
  Event e;
  e.time = 25;
  store.schedule(e);
  std::vector<Event> out;
  ModelTime s = 0, end = 0;
  // Window [20, 30) is handed out, so time 5 lies in an already processed window.
  ASSERT_TRUE(store.popWindow(100, out, s, end));  // window 2 handed out
  InputChannelSet set;
  set.add(channel("late", {0, 1}));
  EXPECT_THROW(set.inject("late", 5, 1.0, store), LookaheadViolation);
  EXPECT_EQ(set.stats(0).injections, 1u);
  // The store refuses the first target, yet the injection and its time are still recorded.
  EXPECT_EQ(set.stats(0).scheduledEvents, 0u);
  EXPECT_EQ(set.stats(0).lastInjectionTime, 5);

  InputChannelSet far;
  far.add(channel("far", {0}, std::numeric_limits<ModelTime>::max()));
  RecordingSink sink;
  // Time 1 plus the largest delay passes the largest ModelTime; the injection is still counted.
  expectThrow<TimeOverflow>([&] { far.inject("far", 1, 1.0, sink); }, "DPSH model time overflow");
  EXPECT_EQ(far.stats(0).injections, 1u);
}

TEST(ChannelsTest, ErrorChannelsMustBeLocalAndValid) {
  PredictionSide side;
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    ErrorChannel channel;
    const char* message;
  };
  // The global_error row has no targets yet fails on its name, so the name rules come first.
  const Row rows[] = {
      {errorChannel("", {0}), "error channel needs a name"},
      {errorChannel("global", {0}),
       "a global error scalar is forbidden; declare local channels instead"},
      {errorChannel("global_error", {}),
       "a global error scalar is forbidden; declare local channels instead"},
      {errorChannel("e", {}), "error channel acts on no local circuit"},
      {errorChannel("e", {0}, -1), "precision must be finite and >= 0"},
      {errorChannel("e", {0}, inf), "precision must be finite and >= 0"},
      {errorChannel("e", {0}, 1, std::nan("")), "error strength must be finite"},
      {errorChannel("e", {0}, 1, 1, 0), "error clamp must be finite and > 0"},
      {errorChannel("e", {0}, 1, 1, inf), "error clamp must be finite and > 0"},
  };
  for (const Row& row : rows) {
    expectThrow<InvalidPrediction>([&] { side.addErrorChannel(row.channel); }, row.message);
  }
  // Only the exact names global and global_error are refused; global_errors and Global pass.
  EXPECT_EQ(side.addErrorChannel(errorChannel("global_errors", {0})), 0u);
  // Precision 0 and a repeated target are both allowed.
  EXPECT_EQ(side.addErrorChannel(errorChannel("Global", {1, 1}, 0.0)), 1u);
  expectThrow<InvalidPrediction>([&] { side.addErrorChannel(errorChannel("Global", {2})); },
                                 "duplicate error channel 'Global'");
  expectThrow<InvalidPrediction>([&] { side.errorChannel(2); }, "unknown error channel");
  expectThrow<InvalidPrediction>([&] { side.latestSample(2); }, "unknown error channel");
  // A channel has no predictor until setPredictor gives one.
  EXPECT_FALSE(side.predictor(0).has_value());
}

TEST(ChannelsTest, ExplicitPredictorsAreChecked) {
  PredictionSide side;
  side.addErrorChannel(errorChannel("e", {0}));
  struct Row {
    Predictor predictor;
    const char* message;
  };
  // Kind 0 needs a non-empty source list, one readout weight per source, and finite weights and
  // bias.
  const Row rows[] = {
      {Predictor{0, {}, {}, 0.0}, "an explicit predictor needs a source population"},
      {Predictor{0, {1}, {0.5, 0.5}, 0.0}, "predictor readout shape mismatch"},
      {Predictor{0, {1}, {std::nan("")}, 0.0}, "predictor weights must be finite"},
      {Predictor{0, {1}, {0.5}, std::numeric_limits<double>::infinity()},
       "predictor bias must be finite"},
  };
  for (const Row& row : rows) {
    expectThrow<InvalidPrediction>([&] { side.setPredictor(0, row.predictor); }, row.message);
  }
  // Only channel 0 exists, so index 1 is refused even for a valid predictor.
  expectThrow<InvalidPrediction>(
      [&] {
        side.setPredictor(1, Predictor{0, {1}, {0.5}, 0.0});
      },
      "unknown error channel");
  // Other kinds are stored unchecked.
  side.setPredictor(0, Predictor{7, {}, {1.0, 2.0}, std::nan("")});
  EXPECT_EQ(side.predictor(0)->kind, 7);
  // Setting again replaces the stored predictor.
  side.setPredictor(0, Predictor{0, {3}, {0.25}, 1.0});
  EXPECT_EQ(side.predictor(0)->readoutWeights, std::vector<double>{0.25});
}

TEST(ChannelsTest, ErrorDriveUsesEachChannelsLatestSample) {
  PredictionSide side;
  side.addErrorChannel(errorChannel("a", {0, 1}, 1.0, 2.0, 0.5));
  side.addErrorChannel(errorChannel("b", {1, 1}, 1.0, -2.0, 3.0));
  side.addErrorChannel(errorChannel("c", {2}, 1.0, 1.0, 1.0));
  EXPECT_EQ(side.parameterA(), 0.5);
  EXPECT_EQ(side.parameterB(), 1.0);
  ErrorSample s0;
  s0.channel = 0;
  s0.value = 0.25;
  ErrorSample s1 = s0;
  s1.channel = 1;
  s1.value = 0.5;
  ErrorSample s0Later = s0;
  s0Later.value = -0.125;
  // Samples are applied in order, so the later channel 0 sample becomes its latest.
  side.restore({s0, s1, s0Later}, 0.1, 0.2);
  EXPECT_EQ(side.latestSample(0)->value, -0.125);
  EXPECT_FALSE(side.latestSample(2).has_value());
  // Drive sums each covering channel's latest value times strength: neuron 0 gets -0.125 * 2 from
  // channel a.
  EXPECT_EQ(side.errorDrive(0), -0.125 * 2.0);
  // Neuron 1 is covered by a and b, b once despite its repeated target: -0.25 + -1.0 = -1.25.
  EXPECT_EQ(side.errorDrive(1), -0.125 * 2.0 + 0.5 * -2.0);
  EXPECT_EQ(side.errorDrive(2), 0.0);  // no sample yet
  // No channel covers neuron 9.
  EXPECT_EQ(side.errorDrive(9), 0.0);
  // The bound sums |strength| * clamp over covering channels: 2 * 0.5 = 1 for neuron 0.
  EXPECT_EQ(side.errorBound(0), 1.0);
  // A repeated target counts its channel once; strength -2 gives 2 * clamp.
  EXPECT_EQ(side.errorBound(1), 1.0 + 6.0);
  EXPECT_EQ(side.errorBound(9), 0.0);

  ErrorSample full;
  full.channel = 5;
  full.carriedBefore = {1, 2, 3};
  full.value = -1.5;
  full.carriedAfter = 4;
  Bytes out;
  writeRecord(out, full);
  // A record takes 48 bytes.
  ASSERT_EQ(out.size(), 48u);
  // -1.5 as a little-endian IEEE double ends in 0xbf, so this also pins the byte order.
  EXPECT_EQ(out[32 + 7], 0xbf);  // the value sits at byte 32
  ByteReader in(out);
  ErrorSample back;
  // Reading restores the carried values and the value unchanged.
  ASSERT_TRUE(readRecord(in, back));
  EXPECT_EQ(back.carriedBefore, full.carriedBefore);
  EXPECT_EQ(back.carriedAfter, 4u);
  EXPECT_EQ(back.value, -1.5);
}
