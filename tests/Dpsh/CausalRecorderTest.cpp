/*
 * Checks the causal recorder, which takes a sample when an observation event arrives and keeps
 * spike records and a table of causes as its RecorderConfig enables. Tests feed spikes through
 * recordSpike and events through observe, with an ObservationContext holding the network's current
 * values, then read samples(), spikeRecords() and causes().
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Core/Dpsh/CausalRecorder.h"
#include "Core/Dpsh/Oscillators.h"
#include "tests/Support/ExpectThrow.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Dpsh;
using test_support::expectThrow;

namespace {

// Only time, kind (an observation by default) and id are set.
Event observation(ModelTime t, std::uint8_t kind = kEventObservation, std::uint64_t id = 0) {
  Event e;
  e.time = t;
  e.kind = kind;
  e.id = id;
  return e;
}

// The sample interval is fixed at 10; kinds selects which values each sample copies.
RecorderConfig config(std::vector<std::uint8_t> kinds, std::uint8_t recordSpikes = 1,
                      std::uint8_t trackCauses = 0) {
  RecorderConfig c;
  c.recordSpikes = recordSpikes;
  c.trackCauses = trackCauses;
  c.sampleInterval = 10;
  c.sampleKinds = std::move(kinds);
  return c;
}

}  // namespace

TEST(CausalRecorderTest, SpikeCountsCoverSpikesSinceTheLastSample) {
  CausalRecorder r(config({kSampleSpikeCounts}, 0));
  // Spikes of neuron 0 at times 12, 3 and 12, recorded out of time order before any observation.
  r.recordSpike(0, 12, {}, 0, nullptr);
  r.recordSpike(0, 3, {}, 0, nullptr);
  r.recordSpike(0, 12, {}, 0, nullptr);
  ObservationContext ctx;
  ctx.neuronCount = 3;
  r.observe(observation(10), ctx, {});
  r.observe(observation(20), ctx, {});
  // The sample at 10 counts only the spike at 3 and the one at 20 both at 12, so each count covers
  // the time since the previous sample, even with recordSpikes 0.
  ASSERT_EQ(r.samples().size(), 2u);
  EXPECT_EQ(r.samples()[0].spikeCounts, (std::vector<double>{1, 0, 0}));
  EXPECT_EQ(r.samples()[1].spikeCounts, (std::vector<double>{2, 0, 0}));
  EXPECT_TRUE(r.spikeRecords().empty());  // recordSpikes 0
  EXPECT_TRUE(r.samples()[0].voltages.empty());
}

TEST(CausalRecorderTest, SamplesHoldTheEnabledKindsOnly) {
  const std::vector<NeuronState> states = {{0.5, 0.25, 0, 0, 0}, {-1.0, 2.0, 0, 0, 0}};
  const std::vector<double> adaptations = {0.25, 2.0};
  const std::vector<double> refractory = {0.0, 7.0};
  const std::vector<double> trace = {30.0, -1.0};
  OscillatorSpec spec;
  spec.id = 4;
  spec.frequency = 1.0;
  const OscillatorBank bank({spec});
  ObservationContext ctx;
  ctx.states = states;
  ctx.bank = &bank;
  ctx.enabledSynapses = 9;
  ctx.adaptations = adaptations;
  ctx.refractoryLeft = refractory;
  ctx.traceValues = trace;
  ctx.neuronCount = 2;

  // Kinds 0 to 5 enable every value checked below except spike counts; the repeated 5 copies
  // nothing twice.
  CausalRecorder all(config({0, 1, 2, 3, 4, 5, 5}));
  all.observe(observation(250000000), ctx, {});
  const RecorderSample& s = all.samples().at(0);
  EXPECT_EQ(s.time, 250000000);
  // A voltage is the first field of each NeuronState.
  EXPECT_EQ(s.voltages, (std::vector<double>{0.5, -1.0}));
  EXPECT_EQ(s.adaptations, adaptations);
  EXPECT_EQ(s.refractoryLeft, refractory);
  EXPECT_EQ(s.traceValues, trace);
  // One phase per oscillator in the bank, taken at the observation's time.
  EXPECT_EQ(s.phases, (std::vector<double>{bank.phaseOf(4, 250000000)}));
  EXPECT_EQ(s.enabledSynapses, 9u);
  EXPECT_TRUE(s.spikeCounts.empty());

  CausalRecorder none(config({}));
  // With no kinds enabled an observation still yields a sample carrying just its time.
  none.observe(observation(5), ctx, {});
  const RecorderSample& t = none.samples().at(0);
  EXPECT_EQ(t.time, 5);
  EXPECT_TRUE(t.voltages.empty() && t.adaptations.empty() && t.refractoryLeft.empty() &&
              t.traceValues.empty() && t.spikeCounts.empty() && t.phases.empty());
  EXPECT_EQ(t.enabledSynapses, 0u);

  // Another kind of observation only records its cause.
  CausalRecorder causes(config({0}, 1, 1));
  // With trackCauses on, an event of another kind is stored as a cause under its id 77 with
  // present 0, and no sample is taken.
  causes.observe(observation(5, kEventCandidate, 77), ctx, {});
  EXPECT_TRUE(causes.samples().empty());
  ASSERT_EQ(causes.causes().count(77), 1u);
  EXPECT_EQ(causes.causes().at(77).present, 0);
}

TEST(CausalRecorderTest, CausesMustHaveBeenRecorded) {
  const CauseRef unknown{42, 1};
  CausalRecorder tracking(config({}, 1, 1));
  // While tracking, a spike and a new cause may only name a cause already recorded.
  expectThrow<BrokenCausalTrace>([&] { tracking.recordSpike(0, 1, unknown, 0, nullptr); },
                                 "recorder cause was never recorded");
  expectThrow<BrokenCausalTrace>([&] { tracking.recordCause(1, unknown); },
                                 "recorder cause was never recorded");
  EXPECT_TRUE(tracking.spikeRecords().empty());
  // Cause 42 is recorded with an empty CauseRef; afterwards spikes may name it, and the fourth
  // argument becomes the record's value.
  tracking.recordCause(42, {});
  tracking.recordSpike(0, 1, unknown, 3, nullptr);
  ASSERT_EQ(tracking.spikeRecords().size(), 1u);
  EXPECT_EQ(tracking.spikeRecords()[0].cause.id, 42u);
  EXPECT_EQ(tracking.spikeRecords()[0].value, 3u);

  CausalRecorder lax(config({}, 1, 0));
  // Without trackCauses the unknown cause is taken as given and no cause table is kept.
  lax.recordSpike(0, 1, unknown, 0, nullptr);
  EXPECT_EQ(lax.spikeRecords().size(), 1u);
  EXPECT_TRUE(lax.causes().empty());

  RecorderConfig negative = config({});
  negative.sampleInterval = -1;
  // The interval is checked when the recorder is built.
  expectThrow<std::invalid_argument>([&] { CausalRecorder bad(negative); },
                                     "recorder sample interval must not be negative");
}
