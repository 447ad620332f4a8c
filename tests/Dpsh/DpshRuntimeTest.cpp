#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/Common/Hash.h"
#include "Core/Dpsh/DpshRuntime.h"
#include "Core/Dpsh/WindowBackend.h"
#include "SpikingRuntimes.h"
#include "tests/Dpsh/DamagedBlobs.h"
#include "tests/Support/ExpectThrow.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Dpsh;
using namespace dpsh_test;
using test_support::expectMessage;
using test_support::expectThrow;

namespace {

// Where the optional tail starts: the checkpoint's last "ETATSCER".
std::size_t markerOffset(const Bytes& b) {
  const std::string marker = "ETATSCER";
  const auto it = std::find_end(b.begin(), b.end(), marker.begin(), marker.end());
  return static_cast<std::size_t>(it - b.begin());
}

// Where the lists of a checkpoint begin, found by walking its layout: the
// count of phase samples, of recorded spikes, of samples, of causes and of
// channels.
struct CheckpointLists {
  std::size_t phaseSamples = 0, spikes = 0, samples = 0, causes = 0, channels = 0;
};

CheckpointLists listsOf(const Bytes& b) {
  ByteReader r(b);
  std::uint64_t n = 0;
  auto skipCounted = [&r, &n](std::size_t each) {
    r.readU64(n);
    r.skip(static_cast<std::size_t>(n) * each);
  };
  r.skip(8);
  for (int i = 0; i < 2; ++i) skipCounted(1);  // version, label
  r.skip(8 + 8 + 8);
  for (int i = 0; i < 4; ++i) skipCounted(1);  // the four nested blobs
  CheckpointLists at;
  std::uint64_t count = 0;
  auto cause = [&r] {
    std::uint8_t present = 0;
    r.readU8(present);
    if (present != 0) r.skip(8);
  };
  at.phaseSamples = r.position();
  r.readU64(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    r.skip(16);
    skipCounted(16);
  }
  at.spikes = r.position();
  r.readU64(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    r.skip(8 + 4 + 8);
    skipCounted(16);
    cause();
  }
  at.samples = r.position();
  r.readU64(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    r.skip(8);
    skipCounted(8);
    skipCounted(8);
    r.skip(8);
  }
  at.causes = r.position();
  r.readU64(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    r.skip(8);
    cause();
  }
  at.channels = r.position();
  return at;
}

std::vector<std::pair<ModelTime, std::uint64_t>> spikeList(DpshRuntime& rt) {
  std::vector<std::pair<ModelTime, std::uint64_t>> out;
  for (const SpikeRecord& s : rt.spikes()) {
    out.emplace_back(s.time, s.neuron);
  }
  return out;
}

}  // namespace

TEST(DpshRuntimeTest, BareRuntimeOnlyCountsWindows) {
  CpuWindowBackend backend;
  RuntimeOptions o;
  o.neurons = 2;
  o.channels = {channelSpec("top_down", {0, 1})};
  auto rt = makeRuntime(o, &backend);
  EXPECT_TRUE(rt->hasInputChannels());
  EXPECT_FALSE(rt->hasPlasticity() || rt->hasOscillators() || rt->hasPredictionSide());
  rt->injectInput("top_down", 1500, 0.5);
  rt->runUntil(4);
  EXPECT_EQ(rt->committedTime(), 4);
  rt->runUntil(20000);
  EXPECT_EQ(rt->committedTime(), 20000);
  // Every processed window holds events, so windows and commits agree.
  EXPECT_GT(rt->committedWindows(), 0u);
  EXPECT_EQ(rt->committedWindows(), rt->engine().counters().windows);
  EXPECT_TRUE(rt->phaseSamples().empty());
  EXPECT_EQ(rt->inputChannels()->stats(0).injections, 1u);
}

TEST(DpshRuntimeTest, ConstructionErrorsComeInComponentOrder) {
  CpuWindowBackend backend;
  struct Row {
    const char* name;
    RuntimeOptions options;
    const char* message;
  };
  RuntimeOptions outsideChannel;
  outsideChannel.neurons = 2;
  outsideChannel.channels = {channelSpec("a", {0}), channelSpec("b", {2})};
  RuntimeOptions counts;
  counts.prediction = PredictionConfig{};
  counts.prediction->errorChannels = {ErrorChannel{"e0", {0}, 1, 1, 1},
                                      ErrorChannel{"e1", {1}, 1, 1, 1},
                                      ErrorChannel{"e2", {2}, 1, 1, 1}};
  counts.prediction->predictors = {Predictor{}, Predictor{}};
  RuntimeOptions outsidePrediction;
  outsidePrediction.prediction = PredictionConfig{};
  outsidePrediction.prediction->errorChannels = {ErrorChannel{"e", {4}, 1, 1, 1}};
  RuntimeOptions bindings;
  bindings.phases = PhaseConfig{};
  bindings.phases->oscillators = {OscillatorSpec{1, 10.0, 0.0, 1.0}};
  bindings.phases->bindings.resize(3);
  RuntimeOptions recorder;
  recorder.recorder = RecorderConfig{};
  recorder.recorder->sampleInterval = -5;
  recorder.channels = {channelSpec("a", {9})};  // later error, not reached
  RuntimeOptions plasticity;
  plasticity.plasticity.enabled = 1;
  plasticity.plasticity.preTraceTau = 0;
  plasticity.recorder = recorder.recorder;
  const Row rows[] = {
      {"channel target", outsideChannel, "runtime input channel target is outside the graph"},
      {"predictor count", counts, "runtime prediction channel and predictor counts differ"},
      {"prediction target", outsidePrediction, "runtime prediction target is outside the graph"},
      {"binding lists", bindings, "runtime phase bindings do not match the neuron count"},
      {"recorder interval", recorder, "recorder sample interval must not be negative"},
      {"plasticity first", plasticity, "plasticity trace windows must be positive"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expectMessage([&] { makeRuntime(row.options, &backend); }, row.message);
  }
  RuntimeOptions noPredictors;
  noPredictors.prediction = counts.prediction;
  noPredictors.prediction->predictors.clear();
  EXPECT_TRUE(makeRuntime(noPredictors, &backend)->hasPredictionSide());
  expectThrow<InvalidModality>(
      [&] { makeRuntime(RuntimeOptions{}, &backend)->injectInput("x", 0, 1); },
      "the runtime has no input channels");
}

TEST(DpshRuntimeTest, RecorderSamplesAtDeclaredPoints) {
  CpuWindowBackend backend;
  RuntimeOptions o;
  o.horizon = 35;
  RecorderConfig sampling;
  sampling.sampleInterval = 10;
  sampling.sampleKinds = {2};
  o.recorder = sampling;
  auto rt = makeRuntime(o, &backend);
  rt->runUntil(35);
  std::vector<ModelTime> times;
  for (const RecorderSample& s : rt->recorder()->samples()) times.push_back(s.time);
  EXPECT_EQ(times, (std::vector<ModelTime>{10, 20, 30}));
  EXPECT_EQ(rt->recorder()->samples()[0].enabledSynapses, 8u);

  o.recorder->sampleInterval = 0;
  auto none = makeRuntime(o, &backend);
  none->runUntil(35);
  EXPECT_TRUE(none->recorder()->samples().empty());
}

TEST(DpshRuntimeTest, SpikeCountSamplesCoverEveryCommittedSpike) {
  CpuWindowBackend backend;
  RuntimeOptions o;
  RecorderConfig sampling;
  sampling.sampleInterval = 2500;
  sampling.sampleKinds = {6};
  o.recorder = sampling;
  auto rt = makeRuntime(o, &backend);
  rt->runUntil(30000);
  // Points at 2500 .. 27500; each counts the spikes since the one before,
  // including those of the window the point lies in.
  const std::vector<RecorderSample>& samples = rt->recorder()->samples();
  ASSERT_EQ(samples.size(), 11u);
  std::vector<double> expected(4 * samples.size(), 0.0);
  for (const SpikeRecord& s : rt->spikes()) {
    if (s.time > 27500) continue;
    const std::size_t k =
        static_cast<std::size_t>((s.time + 2500 - 1) / 2500) - (s.time == 0 ? 0 : 1);
    expected[4 * k + s.neuron] += 1.0;
  }
  std::vector<double> counted;
  for (const RecorderSample& s : samples) {
    ASSERT_EQ(s.spikeCounts.size(), 4u);
    counted.insert(counted.end(), s.spikeCounts.begin(), s.spikeCounts.end());
  }
  EXPECT_EQ(counted, expected);
  EXPECT_GT(rt->spikes().size(), 20u);
  EXPECT_TRUE(rt->recorder()->spikeRecords().empty());
}

TEST(DpshRuntimeTest, FullRuntimeLearnsRecordsAndSamples) {
  CpuWindowBackend backend;
  auto rt = makeRuntime(fullOptions(), &backend);
  rt->injectInput("top_down", 3000, 0.8);
  rt->runUntil(60000);
  const auto spikes = spikeList(*rt);
  ASSERT_GT(spikes.size(), 20u);
  EXPECT_FALSE(rt->learningControl()->history().empty());
  EXPECT_EQ(rt->phaseSamples().size(), spikes.size());
  EXPECT_EQ(rt->recorder()->spikeRecords().size(), spikes.size());
  // Points at 2500, 5000, ... below 60000 have been delivered.
  EXPECT_EQ(rt->recorder()->samples().size(), 23u);
  const RecorderSample& s = rt->recorder()->samples().back();
  EXPECT_EQ(s.voltages.size(), 4u);
  EXPECT_EQ(s.phases.size(), 2u);
  EXPECT_EQ(s.traceValues.size(), 4u);
  // Homeostasis keeps every neuron's mean incoming weight at the cap or below.
  const Network& g = rt->engine().network();
  for (NodeId i = 0; i < g.nodeCount(); ++i) {
    double sum = 0;
    for (EdgeId e : g.incoming(i)) sum += g.synapse(e).weight;
    EXPECT_LE(sum / 2, 0.35 * (1 + 1e-6));
  }
}

TEST(DpshRuntimeTest, CheckpointContinuesIdentically) {
  CpuWindowBackend backend;
  auto a = makeRuntime(fullOptions(), &backend);
  a->injectInput("top_down", 3000, 0.8);
  a->runUntil(30000);
  const Bytes checkpoint = a->saveCheckpoint();
  a->injectInput("side", 31000, 0.6);
  a->runUntil(70000);

  auto b = makeRuntime(fullOptions(), &backend);
  ASSERT_TRUE(b->loadCheckpoint(checkpoint));
  EXPECT_EQ(b->saveCheckpoint(), checkpoint);
  EXPECT_EQ(b->committedTime(), 30000);
  b->injectInput("side", 31000, 0.6);
  b->runUntil(70000);
  EXPECT_EQ(b->saveCheckpoint(), a->saveCheckpoint());
  EXPECT_EQ(spikeList(*b), spikeList(*a));
  EXPECT_GT(spikeList(*a).size(), 40u);
}

TEST(DpshRuntimeTest, CheckpointReaderRefusesAndChangesNothing) {
  CpuWindowBackend backend;
  auto source = makeRuntime(fullOptions(), &backend);
  source->runUntil(6000);
  const Bytes good = source->saveCheckpoint();
  const std::size_t tail = markerOffset(good);
  ASSERT_LT(tail, good.size());

  auto target = makeRuntime(fullOptions(), &backend);
  target->runUntil(5000);
  const Bytes before = target->saveCheckpoint();

  // Every cut fails except the one right before the optional tail. A failed
  // load never touches the runtime; checking that at every cut would be slow.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    if (cut == tail) continue;
    ASSERT_FALSE(target->loadCheckpoint({good.data(), cut})) << cut;
    if (cut % 61 == 0) {
      ASSERT_EQ(target->saveCheckpoint(), before) << cut;
    }
  }
  EXPECT_EQ(target->saveCheckpoint(), before);
  ASSERT_TRUE(target->loadCheckpoint({good.data(), tail}));
  // The cut checkpoint has no part-2 lists, and saves back with the marker,
  // the sample count and four empty lists for each sample.
  EXPECT_TRUE(target->recorder()->samples().back().traceValues.empty());
  EXPECT_FALSE(target->recorder()->samples().back().voltages.empty());
  const std::size_t sampleCount = source->recorder()->samples().size();
  ASSERT_GT(sampleCount, 0u);
  Bytes older(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(tail));
  appendText(older, "ETATSCER");
  appendU64(older, sampleCount);
  older.resize(older.size() + sampleCount * 4 * 8, 0);
  EXPECT_EQ(target->saveCheckpoint(), older);
  ASSERT_TRUE(target->loadCheckpoint(before));

  auto patched = [&](std::size_t at, std::uint8_t value) {
    return dpsh_test::patchedBlob(good, at, value);
  };
  const Bytes longer = dpsh_test::withTrailingByte(good);
  const std::size_t labelAt = 8 + 8 + 12;
  const std::size_t tagAt = labelAt + 8 + 7;
  const std::size_t engineBlobAt = tagAt + 8 + 8 + 8;
  const CheckpointLists lists = listsOf(good);
  ASSERT_EQ(good[lists.channels + 8 + 8], 1);  // the first channel is connected
  // Two causes (key u64, present u8, id u64 when present) the other way
  // round, and the first one written twice.
  const std::uint64_t causeCount = u64At(good, lists.causes);
  ASSERT_GE(causeCount, 2u);
  auto causeLength = [&good](std::size_t at) { return good[at + 8] != 0 ? 17u : 9u; };
  const std::size_t first = lists.causes + 8;
  const std::size_t second = first + causeLength(first);
  const std::size_t third = second + causeLength(second);
  Bytes swappedCauses(good.begin(), good.begin() + first);
  swappedCauses.insert(swappedCauses.end(), good.begin() + second, good.begin() + third);
  swappedCauses.insert(swappedCauses.end(), good.begin() + first, good.begin() + second);
  swappedCauses.insert(swappedCauses.end(), good.begin() + third, good.end());
  Bytes repeatedCause(good.begin(), good.begin() + second);
  repeatedCause.insert(repeatedCause.end(), good.begin() + first, good.begin() + second);
  repeatedCause.insert(repeatedCause.end(), good.begin() + third, good.end());
  // One more phase sample in front, with one (oscillator 7, phase 0.5) pair
  // whose padding is `padding`.
  const std::uint64_t phaseSampleCount = u64At(good, lists.phaseSamples);
  auto phasePair = [&](std::uint32_t padding) {
    Bytes b(good.begin(), good.begin() + lists.phaseSamples);
    appendU64(b, phaseSampleCount + 1);
    appendI64(b, 2500);
    appendU64(b, 3);
    appendU64(b, 1);
    appendU32(b, 7);
    appendU32(b, padding);
    appendF64(b, 0.5);
    b.insert(b.end(), good.begin() + lists.phaseSamples + 8, good.end());
    return b;
  };
  // With zero padding the sample loads and saves back as it was.
  {
    auto probe = makeRuntime(fullOptions(), &backend);
    ASSERT_TRUE(probe->loadCheckpoint(phasePair(0)));
    EXPECT_EQ(probe->saveCheckpoint(), phasePair(0));
  }
  const struct {
    const char* name;
    Bytes bytes;
  } bad[] = {
      {"magic", patched(6, '\n')},
      {"label", patched(labelAt + 8, 'U')},
      {"instance tag", patched(tagAt, 1)},
      {"seed", patched(tagAt + 8, 12)},
      {"engine blob", patched(engineBlobAt + 8, 'X')},
      {"marker", patched(tail, 'e')},
      {"sample count", patched(tail + 8, 0)},
      {"trailing byte", longer},
      // What loads must save back byte for byte.
      {"first channel connected 2", patched(lists.channels + 8 + 8, 2)},
      {"causes out of order", swappedCauses},
      {"a cause twice", repeatedCause},
      {"a phase pair's padding", phasePair(1)},
  };
  for (const auto& row : bad) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(target->loadCheckpoint(row.bytes));
    EXPECT_EQ(target->saveCheckpoint(), before);
  }

  Bytes version = good;
  version[16 + 11] = '2';
  expectThrow<IncompatibleCheckpoint>(
      [&] { target->loadCheckpoint(version); },
      "checkpoint engine_version '2.0.0-beta.2' is incompatible with '2.0.0-beta.1'");
  EXPECT_EQ(target->saveCheckpoint(), before);

  // Component presence must match: a runtime without plasticity, bank,
  // recorder, channels or prediction refuses the full checkpoint and the
  // full runtime refuses the bare one.
  RuntimeOptions bare;
  auto plain = makeRuntime(bare, &backend);
  EXPECT_FALSE(plain->loadCheckpoint(good));
  EXPECT_FALSE(target->loadCheckpoint(plain->saveCheckpoint()));
  RuntimeOptions withoutRecorder = fullOptions();
  withoutRecorder.recorder.reset();
  EXPECT_FALSE(makeRuntime(withoutRecorder, &backend)->loadCheckpoint(good));
  RuntimeOptions oneChannel = fullOptions();
  oneChannel.channels.pop_back();
  EXPECT_FALSE(makeRuntime(oneChannel, &backend)->loadCheckpoint(good));
  EXPECT_EQ(target->saveCheckpoint(), before);
}

TEST(DpshRuntimeTest, PlasticitySwitchSkipsAWindowThroughARestore) {
  CpuWindowBackend backend;
  auto rt = makeRuntime(fullOptions(), &backend);
  rt->runUntil(20000);
  Bytes cp = rt->saveCheckpoint();
  // Switch 3 follows the nine gains after the prediction side; find it from
  // the end: committedWindows (8), words count (8), switches (9).
  const std::size_t switchesAt = markerOffset(cp) - 8 - 8 - 9;
  cp[switchesAt + 3] = 1;
  ASSERT_TRUE(rt->loadCheckpoint(cp));
  const std::size_t history = rt->learningControl()->history().size();
  const Bytes plasticityBefore = rt->plasticity()->save();
  rt->runUntil(60000);
  EXPECT_EQ(rt->learningControl()->history().size(), history);
  EXPECT_EQ(rt->plasticity()->save(), plasticityBefore);
  EXPECT_EQ(rt->modulation().switches[3], 1);
}

namespace {

// A random network of fast neurons with every learning component at work,
// weights near the homeostasis cap so that it scales neurons all along.
struct LongRun {
  static constexpr std::uint64_t kNeurons = 40;
  static constexpr ModelTime kHorizon = 120000;

  static Network network() {
    std::vector<Synapse> synapses;
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    auto next = [&] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    for (NodeId n = 0; n < kNeurons; ++n) {
      for (int k = 0; k < 6; ++k) {
        const bool inhibitory = next() % 4 == 0;
        synapses.push_back(synapse(n, next() % kNeurons, inhibitory ? 0.3f : 0.15f,
                                   1000 + static_cast<ModelTime>(next() % 3000), inhibitory));
      }
    }
    return Network(kNeurons, std::move(synapses));
  }

  static std::unique_ptr<DpshRuntime> make(CpuWindowBackend& backend) {
    RuntimeOptions o = fullOptions();
    o.plasticity.homeostasis = HomeostasisSettings{1, 0.2};
    PhaseConfig& phases = *o.phases;
    phases.bindings.resize(kNeurons);
    for (std::uint64_t i = 0; i < kNeurons; ++i) {
      phases.bindings[i] = {PhaseBindingSpec{i % 3 == 0 ? 7u : 9u, 0, 0.8, 0.1}};
    }
    o.recorder->sampleKinds = {0, 1, 2, 3, 4, 5, 6};
    return std::make_unique<DpshRuntime>(network(), fastNeuron(), fastHazard(), 29, kHorizon,
                                         &backend, nullptr, o.plasticity, o.phases, o.recorder,
                                         o.channels, o.prediction, 5, "long");
  }

  // Injections from `from` on, one every 7000 ticks, alternating channels.
  static void inject(DpshRuntime& rt, ModelTime from, ModelTime until) {
    for (ModelTime t = 3000; t < until; t += 7000) {
      if (t >= from) rt.injectInput(t % 2 == 0 ? "top_down" : "side", t, 0.5);
    }
  }
};

std::uint64_t spikeHash(DpshRuntime& rt) {
  Bytes b;
  for (const SpikeRecord& s : rt.spikes()) writeRecord(b, s);
  return hash64(b);
}

}  // namespace

// The pinned hashes were recorded from the code before the homeostasis cache:
// they hold bit-identity with that code, not values derived from the model.
// A restore drops the recorder's spike-time lists, so the restored run's
// spike-count samples, and with them its checkpoint, differ from the
// straight run's; its spikes do not.
TEST(DpshRuntimeTest, LongLearningRunKeepsItsSpikesAndCheckpoint) {
  CpuWindowBackend backend;
  constexpr ModelTime kHalf = 61000;
  constexpr std::uint64_t kSpikeHash = 0x27bffbabe5079286ULL;
  // Straight through, in uneven steps.
  auto straight = LongRun::make(backend);
  LongRun::inject(*straight, 0, LongRun::kHorizon);
  for (ModelTime t : {ModelTime{17000}, kHalf, ModelTime{90500}, LongRun::kHorizon}) {
    straight->runUntil(t);
  }
  std::size_t external = 0;
  for (const LearningEvent& e : straight->learningControl()->history()) {
    external += e.cause == kCauseExternalChange;
  }
  EXPECT_GT(external, 1000u) << "homeostasis must scale weights all along the run";
  EXPECT_EQ(straight->spikes().size(), 2741u);
  EXPECT_EQ(spikeHash(*straight), kSpikeHash);
  EXPECT_EQ(hash64(straight->saveCheckpoint()), 0xec0b43d31b7e2354ULL);

  // Restored half way into a runtime that had learned along another path.
  auto first = LongRun::make(backend);
  LongRun::inject(*first, 0, kHalf);
  first->runUntil(kHalf);
  auto restored = LongRun::make(backend);
  restored->injectInput("side", 2000, 0.9);
  restored->runUntil(80000);
  ASSERT_TRUE(restored->loadCheckpoint(first->saveCheckpoint()));
  LongRun::inject(*restored, kHalf, LongRun::kHorizon);
  restored->runUntil(LongRun::kHorizon);
  EXPECT_EQ(spikeHash(*restored), kSpikeHash);
  EXPECT_EQ(hash64(restored->saveCheckpoint()), 0x36f54429628af899ULL);
}
