/*
 * Tests the windowed spiking engine. A WindowEngine is built from a network, per-neuron
 * parameters, a seed and a horizon; it advances in windows whose length is set by the network's
 * minimum delay, hands the neurons that have events to a backend's runWindow, and collects spikes
 * and counters. An observer is called at observation times declared before the run. Test backends
 * wrap the CPU kernel to count work items or force failure flags. Helpers rebuild the
 * random-context part of a saved blob to record, replay, reorder or drop draws, and the save/load
 * tests demand exact round trips and refusals that leave the engine unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Dpsh/BucketEventStore.h"
#include "Core/Dpsh/WindowEngine.h"
#include "tests/Dpsh/DamagedBlobs.h"
#include "Core/Runtime/ReplayExhausted.h"
#include "tests/Support/ExpectThrow.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Dpsh;
using test_support::expectThrow;

namespace {

constexpr ModelTime kDMin = 1000000;       // 1 ms when a tick is 1 ns
constexpr ModelTime kHorizon = 400000000;  // 0.4 s

// Defaults are 40 neurons with 6 outgoing synapses each, used unless a test overrides them.
struct Spec {
  std::uint64_t neurons = 40;
  int fanOut = 6;
  double baseRate = 8.0;
  std::uint64_t seed = 2024;
};

// minDelay only sets the window length passed to Network. The drawn delays do not depend on it.
Network makeNetwork(const Spec& spec, ModelTime minDelay = kDMin) {
  std::vector<Synapse> synapses;
  // The generator has a fixed seed of 77, independent of spec.seed, so engines built with
  // different seeds share one graph.
  std::uint64_t x = 77;
  auto next = [&] {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // Returns the upper 31 bits of the 64-bit state.
    return x >> 33;
  };
  for (std::uint64_t n = 0; n < spec.neurons; ++n) {
    for (int k = 0; k < spec.fanOut; ++k) {
      Synapse s;
      s.source = n;
      // Targets can repeat or equal the source.
      s.target = next() % spec.neurons;
      s.weight = 0.3f;
      // About one synapse in five is inhibitory.
      s.inhibitory = next() % 5 == 0;
      // next() % (2 * kDMin) lies in [0, 2e6), so every delay is in [1e6, 3e6).
      s.delay = kDMin + static_cast<ModelTime>(next() % (2 * kDMin));
      synapses.push_back(s);
    }
  }
  return Network(spec.neurons, std::move(synapses), minDelay);
}

// Three neurons firing often: small blobs with spikes and pending events.
Spec smallSpec() {
  Spec small;
  small.neurons = 3;
  small.fanOut = 2;
  small.baseRate = 20.0;
  return small;
}

// `minDelay` sets the window length; every delay stays >= kDMin.
std::unique_ptr<WindowEngine> makeEngine(const Spec& spec = {}, ModelTime minDelay = kDMin) {
  HazardParameters h;
  h.baseRate = spec.baseRate;
  return std::make_unique<WindowEngine>(
      makeNetwork(spec, minDelay), std::vector<NeuronParameters>(spec.neurons),
      std::vector<HazardParameters>(spec.neurons, h), spec.seed, kHorizon);
}

// Compares time and neuron only, position by position, so the two lists must match in the same
// order.
bool sameSpikes(const std::vector<SpikeRecord>& a, const std::vector<SpikeRecord>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].time != b[i].time || a[i].neuron != b[i].neuron) return false;
  }
  return true;
}

// Copies each observation's states and per-neuron traces into owned vectors so they can be checked
// after the run.
struct RecordingObserver : IWindowObserver {
  std::vector<Event> seen;
  std::vector<std::vector<NeuronState>> states;
  std::vector<std::vector<ModelTime>> traces;
  void observeWithTrace(const Event& observation, std::span<const NeuronState> s,
                        std::span<const ModelTime> trace, const Network&) override {
    seen.push_back(observation);
    states.emplace_back(s.begin(), s.end());
    traces.emplace_back(trace.begin(), trace.end());
  }
};

// Runs the CPU kernel, then marks the first result with a flag.
struct FaultyBackend : IWindowBackend {
  CpuWindowBackend cpu;
  bool tooMany = false;
  std::string name() const override { return "faulty"; }
  bool tryFastForward(WindowEngine&) override { return false; }
  void runWindow(std::span<const NeuronWorkItem> items, std::span<const KernelInput> inputs,
                 ModelTime windowEnd, ModelTime horizon, const NeuronParameters& n,
                 const HazardParameters& h, std::span<NeuronWindowResult> results) override {
    // The real kernel results are kept; only result 0's flag is forced on, and the engine must
    // turn that flag into an error.
    cpu.runWindow(items, inputs, windowEnd, horizon, n, h, results);
    (tooMany ? results[0].tooManySpikes : results[0].boundViolated) = 1;
  }
};

// Counts the work items of every window.
struct CountingBackend : IWindowBackend {
  CpuWindowBackend cpu;
  std::size_t mostItems = 0;
  std::vector<std::uint64_t> neurons;
  std::string name() const override { return "counting"; }
  bool tryFastForward(WindowEngine&) override { return false; }
  void runWindow(std::span<const NeuronWorkItem> items, std::span<const KernelInput> inputs,
                 ModelTime windowEnd, ModelTime horizon, const NeuronParameters& n,
                 const HazardParameters& h, std::span<NeuronWindowResult> results) override {
    // mostItems tracks the largest work list seen in any window.
    mostItems = std::max(mostItems, items.size());
    for (const NeuronWorkItem& item : items) neurons.push_back(item.neuron);
    cpu.runWindow(items, inputs, windowEnd, horizon, n, h, results);
  }
};

// An RNDCTX1 blob of `context`'s streams with every mode set to `mode`, in
// the canonical stream order the engine writes; the recorded draws come from
// `recordings` (same keys) when given.
Bytes randomBlob(const Mind::RandomContext& context, std::uint8_t mode,
                 const Mind::RandomContext* recordings = nullptr, bool dropLastDraw = false) {
  Bytes out;
  appendText(out, std::string_view("RNDCTX1\0", 8));
  appendU64(out, context.masterSeed());
  // The stream count is 32-bit. Each stream's fields follow, in the context's iteration order.
  appendU32(out, static_cast<std::uint32_t>(context.streams().size()));
  bool dropped = false;
  for (const auto& [key, stream] : context.streams()) {
    std::vector<std::uint64_t> recorded;
    if (recordings != nullptr) {
      recorded = recordings->streams().at(key).recorded;
      // Only the first stream that has recorded draws loses its last one.
      if (dropLastDraw && !dropped && !recorded.empty()) {
        recorded.pop_back();
        dropped = true;
      }
    }
    appendString32(out, key.name);
    appendU64(out, key.index);
    appendU64(out, stream.state);
    appendU8(out, mode);
    appendU64(out, 0);
    appendU64(out, recorded.size());
    for (std::uint64_t v : recorded) appendU64(out, v);
  }
  // Deserializing and serializing again puts the result in the form the engine writes. EXPECT_TRUE
  // catches a layout the context refuses.
  Mind::RandomContext canonical;
  EXPECT_TRUE(canonical.deserialize(out));
  return canonical.serialize();
}

// An RNDCTX1 blob with its streams in reverse order.
Bytes streamsReversed(const Bytes& blob) {
  ByteReader r(blob);
  // Skips the magic, the master seed and the stream count.
  r.skip(8 + 8 + 4);
  std::vector<std::pair<std::size_t, std::size_t>> entries;
  while (!r.atEnd()) {
    const std::size_t start = r.position();
    std::uint32_t nameLength = 0;
    std::uint64_t recorded = 0;
    r.readU32(nameLength);
    // Skips the name, then the index, state, mode byte and 8-byte field, as randomBlob writes
    // them, to reach the recorded count.
    r.skip(nameLength + 8 + 8 + 1 + 8);
    r.readU64(recorded);
    r.skip(static_cast<std::size_t>(recorded) * 8);
    entries.emplace_back(start, r.position());
  }
  // The header is kept as it is, so the stream count stays right.
  Bytes out(blob.begin(), blob.begin() + 8 + 8 + 4);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    out.insert(out.end(), blob.begin() + it->first, blob.begin() + it->second);
  }
  return out;
}

// An engine blob with its random snapshot replaced.
Bytes withRandom(const Bytes& engineBlob, std::uint64_t neurons, const Bytes& random) {
  // The random snapshot's length prefix follows the 16-byte header and 40 bytes of state per
  // neuron.
  const std::size_t at = 8 + 8 + neurons * 40;
  const std::uint64_t oldLength = dpsh_test::u64At(engineBlob, at);
  Bytes out(engineBlob.begin(), engineBlob.begin() + at);
  appendU64(out, random.size());
  appendBytes(out, random);
  // Everything after the old random snapshot is copied unchanged.
  out.insert(out.end(), engineBlob.begin() + at + 8 + oldLength, engineBlob.end());
  return out;
}

}  // namespace

TEST(WindowEngineTest, RecordedDrawsReplayTheSameRun) {
  CpuWindowBackend cpu;
  Spec spec;
  // start is a fresh engine's blob; each run below begins from it with a different random snapshot
  // swapped in.
  const Bytes start = makeEngine()->save();
  auto fresh = makeEngine();

  auto recorder = makeEngine();
  // Mode 1 sets every stream to record its draws.
  ASSERT_TRUE(recorder->load(withRandom(start, spec.neurons, randomBlob(fresh->random(), 1))));
  recorder->processWindows(cpu, kHorizon);
  std::uint64_t draws = 0;
  for (const auto& entry : recorder->random().streams()) draws += entry.second.recorded.size();
  EXPECT_GT(draws, recorder->counters().trials);

  auto replayer = makeEngine();
  ASSERT_TRUE(replayer->load(
      withRandom(start, spec.neurons, randomBlob(fresh->random(), 2, &recorder->random()))));
  replayer->processWindows(cpu, kHorizon);
  EXPECT_TRUE(sameSpikes(recorder->spikes(), replayer->spikes()));
  for (const auto& [key, stream] : replayer->random().streams()) {
    // Each stream must consume exactly the draws it recorded, no fewer.
    EXPECT_EQ(stream.replayPosition, stream.recorded.size()) << key.name << " " << key.index;
  }

  // One draw short: the replay runs out.
  auto shortReplay = makeEngine();
  ASSERT_TRUE(shortReplay->load(
      withRandom(start, spec.neurons, randomBlob(fresh->random(), 2, &recorder->random(), true))));
  // The shortened stream is the first with recorded draws in canonical order, and the message
  // names it.
  test_support::expectThrow<Runtime::ReplayExhausted>(
      [&] { shortReplay->processWindows(cpu, kHorizon); },
      "RandomContext replay exhausted: spontaneous");
}

TEST(WindowEngineTest, OnlyNeuronsWithEventsAreIntegrated) {
  // A thousand neurons, one of them spontaneously active, no synapses.
  const std::uint64_t n = 1000;
  std::vector<HazardParameters> hazards(n);
  for (auto& h : hazards) h.baseRate = 0.0;
  // Only neuron 17 can spike; all other rates are 0.
  hazards[17].baseRate = 50.0;
  WindowEngine engine(Network(n, {}, kDMin), std::vector<NeuronParameters>(n), hazards, 3,
                      kHorizon);
  CountingBackend counting;
  engine.processWindows(counting, kHorizon);
  ASSERT_FALSE(engine.spikes().empty());
  // No backend call received more than one item.
  EXPECT_EQ(counting.mostItems, 1u);
  for (std::uint64_t neuron : counting.neurons) EXPECT_EQ(neuron, 17u);
  // With at most one item per call, equal counts mean each counted window integrated neuron 17
  // alone.
  EXPECT_EQ(engine.counters().windows, counting.neurons.size());
}

TEST(WindowEngineTest, AnOutsideEventForAMissingNeuronIsRefused) {
  auto engine = makeEngine();
  Event e;
  e.time = 10;
  e.kind = kEventInjection;
  // Target 40 is one past the last of 40 neurons. schedule accepts it, and the refusal comes when
  // the run reaches the event.
  e.target = 40;
  engine->schedule(e);
  CpuWindowBackend cpu;
  expectThrow<WindowEngineError>([&] { engine->processWindows(cpu, kHorizon); },
                                 "an event targets a neuron outside the graph");
}

TEST(WindowEngineTest, ConstructionChecks) {
  Spec spec;
  expectThrow<WindowEngineError>(
      [&] {
        WindowEngine(makeNetwork(spec), std::vector<NeuronParameters>(spec.neurons),
                     std::vector<HazardParameters>(spec.neurons), 1, 0);
      },
      "the window engine needs a positive horizon");
  expectThrow<WindowEngineError>(
      [&] {
        WindowEngine(makeNetwork(spec), std::vector<NeuronParameters>(spec.neurons - 1),
                     std::vector<HazardParameters>(spec.neurons), 1, 10);
      },
      "per-neuron parameter count does not match graph");
  expectThrow<WindowEngineError>(
      [&] {
        // With no synapses and no minimum delay given, there is no d_min to size a window.
        WindowEngine(Network(2, {}), std::vector<NeuronParameters>(2),
                     std::vector<HazardParameters>(2), 1, 10);
      },
      "the graph has no d_min, so no window can be formed");
  // A given store needs no d_min from the graph.
  WindowEngine withStore(Network(2, {}), std::vector<NeuronParameters>(2),
                         std::vector<HazardParameters>(2), 1, 10,
                         std::make_unique<BucketEventStore>(5, 4));
  EXPECT_EQ(withStore.store().name(), "bucket");
  // Every neuron's stream and the three shared ones exist from the start.
  EXPECT_EQ(withStore.random().streams().size(), 2u + 3u);
}

TEST(WindowEngineTest, RunsAreReproducibleWhateverTheStepping) {
  CpuWindowBackend cpu;
  auto a = makeEngine();
  auto b = makeEngine();
  a->processWindows(cpu, kHorizon);
  // The run advances in steps of 7e6 ticks, and the last target passes kHorizon. Spikes and saved
  // bytes must still match the single call.
  for (ModelTime t = 7000000; t < kHorizon + 7000000; t += 7000000) b->processWindows(cpu, t);
  ASSERT_GT(a->spikes().size(), 40u);
  EXPECT_TRUE(sameSpikes(a->spikes(), b->spikes()));
  // Equal blobs show that the stepping left no trace in the state.
  EXPECT_EQ(a->save(), b->save());
  EXPECT_GT(a->counters().windows, 0u);
  // Each accepted candidate is one recorded spike.
  EXPECT_EQ(a->counters().acceptances, a->spikes().size());

  // Another seed gives another run.
  Spec other;
  other.seed = 2025;
  auto c = makeEngine(other);
  c->processWindows(cpu, kHorizon);
  EXPECT_FALSE(sameSpikes(a->spikes(), c->spikes()));
}

TEST(WindowEngineTest, SavedEngineContinuesIdenticallyAfterLoad) {
  CpuWindowBackend cpu;
  auto original = makeEngine();
  original->processWindows(cpu, kHorizon / 3);
  const Bytes blob = original->save();
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 8), "DPSHWEN3");

  // The restored engine is loaded from the blob, not run, then both engines continue to the
  // horizon.
  auto restored = makeEngine();
  ASSERT_TRUE(restored->load(blob));
  EXPECT_EQ(restored->save(), blob);
  original->processWindows(cpu, kHorizon);
  restored->processWindows(cpu, kHorizon);
  EXPECT_TRUE(sameSpikes(original->spikes(), restored->spikes()));
  EXPECT_EQ(original->save(), restored->save());

  // An engine built with another seed refuses it.
  Spec other;
  other.seed = 1;
  // makeNetwork always uses the same graph, so only the seed differs and that alone makes the load
  // fail.
  auto foreign = makeEngine(other);
  const Bytes before = foreign->save();
  EXPECT_FALSE(foreign->load(blob));
  EXPECT_EQ(foreign->save(), before);
}

TEST(WindowEngineTest, BadBlobsAreRefusedAndChangeNothing) {
  const Spec small = smallSpec();
  CpuWindowBackend cpu;
  auto source = makeEngine(small);
  RecordingObserver observer;
  Event obs;
  obs.time = 5 * kDMin;
  obs.kind = kEventObservation;
  // One observation makes the observation list non-empty in the saved blob.
  source->addObservation(obs);
  source->setObserver(&observer);
  source->processWindows(cpu, kHorizon / 4);
  ASSERT_FALSE(source->spikes().empty());
  const Bytes good = source->save();

  auto target = makeEngine(small);
  // target is run a little, so `before` is not just a fresh state.
  target->processWindows(cpu, kDMin * 3);
  const Bytes before = target->save();

  // Offsets of the counted parts, found by walking the blob's layout.
  const std::size_t n = 3;
  // Offsets start after the 16-byte header and the 40-byte states.
  std::size_t at = 8 + 8 + n * 40;
  auto u64At = [&](std::size_t offset) { return dpsh_test::u64At(good, offset); };
  const std::size_t randomLengthAt = at;
  // Skips the random snapshot and then 24 bytes of candidate record per neuron.
  at += 8 + u64At(at) + n * 24;
  const std::size_t spikeCountAt = at;
  // Skips 16 bytes per spike, then a fixed 40-byte block.
  at += 8 + u64At(at) * 16 + 40;
  const std::size_t networkLengthAt = at;
  at += 8 + u64At(at);
  const std::size_t observationCountAt = at;
  // Observations take 64 bytes each. An 8-byte next-observation index follows them, then the
  // store's length-prefixed blob, which ends the engine blob.
  at += 8 + u64At(at) * 64;
  const std::size_t nextObservationAt = at;
  const std::size_t storeLengthAt = at + 8;
  ASSERT_EQ(storeLengthAt + 8 + u64At(storeLengthAt), good.size());

  dpsh_test::NamedBlobs bad = dpsh_test::truncations(good);
  bad.emplace_back("trailing byte", dpsh_test::withTrailingByte(good));
  auto withU64 = [&](const std::string& name, std::size_t offset, std::uint64_t value) {
    Bytes b = good;
    patchLe(b, offset, value, 8);
    bad.emplace_back(name, b);
  };
  // 4 does not match the engine's 3 neurons.
  withU64("neuron count", 8, 4);
  withU64("neuron count huge", 8, ~std::uint64_t{0});
  withU64("random length huge", randomLengthAt, std::uint64_t{1} << 62);
  withU64("spike count huge", spikeCountAt, std::uint64_t{1} << 60);
  withU64("spike count max", spikeCountAt, ~std::uint64_t{0});
  withU64("network length huge", networkLengthAt, ~std::uint64_t{0});
  withU64("observation count huge", observationCountAt, std::uint64_t{1} << 59);
  // With one observation, index 2 is past the end of the list.
  withU64("next observation past the list", nextObservationAt, 2);
  withU64("store length short", storeLengthAt, u64At(storeLengthAt) - 1);
  Bytes magic = good;
  magic[7] = '2';
  bad.emplace_back("magic", magic);
  Bytes seed = good;
  // Skipping the length prefix and the random blob's 8-byte magic lands on its master seed; this
  // flips bit 0.
  seed[randomLengthAt + 8 + 8] ^= 1;  // master seed inside the random blob
  bad.emplace_back("master seed", seed);
  Bytes network = good;
  // The network blob's node count follows its own 8-byte header.
  network[networkLengthAt + 8 + 8] = 9;  // the network's node count
  bad.emplace_back("network node count", network);

  // What loads must save back byte for byte. The random streams: in another
  // order than the canonical one, or without a neuron's "spontaneous" stream
  // (it would be created afresh). The spikes: out of (time, neuron) order.
  const Bytes canonical(good.begin() + randomLengthAt + 8,
                        good.begin() + randomLengthAt + 8 + u64At(randomLengthAt));
  bad.emplace_back("random streams in reverse order",
                   withRandom(good, n, streamsReversed(canonical)));
  Bytes renamed = canonical;
  // ("spontaneous", 2) is the last of its name; index 3 keeps the order.
  const std::string spontaneous2 = "spontaneous" + std::string(8, '\0');
  // The key is the name bytes followed by a little-endian index of 2, so the search finds that one
  // entry.
  Bytes key(spontaneous2.begin(), spontaneous2.end());
  patchLe(key, 11, 2, 8);
  const auto keyAt = std::search(renamed.begin(), renamed.end(), key.begin(), key.end());
  ASSERT_NE(keyAt, renamed.end());
  patchLe(renamed, static_cast<std::size_t>(keyAt - renamed.begin()) + 11, 3, 8);
  bad.emplace_back("no spontaneous stream 2", withRandom(good, n, renamed));
  // The first two spikes must differ for the swap to change the blob.
  ASSERT_GE(u64At(spikeCountAt), 2u);
  ASSERT_FALSE(std::equal(good.begin() + spikeCountAt + 8, good.begin() + spikeCountAt + 8 + 16,
                          good.begin() + spikeCountAt + 8 + 16));
  Bytes spikes = good;
  std::swap_ranges(spikes.begin() + spikeCountAt + 8, spikes.begin() + spikeCountAt + 8 + 16,
                   spikes.begin() + spikeCountAt + 8 + 16);
  bad.emplace_back("spikes out of order", spikes);
  Bytes observation = good;
  observation[observationCountAt + 8 + 20] = 1;  // a reserved byte
  bad.emplace_back("observation's reserved byte", observation);

  for (const auto& [name, blob] : bad) {
    EXPECT_FALSE(target->load(blob)) << name;
    // ASSERT stops at the first refused blob that changed the engine.
    ASSERT_EQ(target->save(), before) << name;
  }
  // After every refusal, the good blob still loads and saves back byte for byte.
  EXPECT_TRUE(target->load(good));
  EXPECT_EQ(target->save(), good);
}

// A candidate record names the marker event that wakes its neuron. Loaded as
// it stands, a record naming any other event would make the neuron's next
// candidate update cancel that event (a synaptic delivery silently lost), and
// a candidate time without its marker would never wake the neuron. Such a
// blob is refused and the engine, its store included, stays as it was.
TEST(WindowEngineTest, CandidatesMustNameTheirOwnPendingMarker) {
  const Spec small = smallSpec();
  CpuWindowBackend cpu;
  auto source = makeEngine(small);
  // Running 20 windows leaves neurons with pending candidate markers.
  source->processWindows(cpu, 20 * kDMin);
  // A delivery still to come, to neuron 1.
  Event delivery;
  delivery.time = 40 * kDMin;
  delivery.kind = kEventSynaptic;
  delivery.source = 0;
  delivery.target = 1;
  delivery.weight = 0.3;
  // schedule returns the id the store gave the delivery.
  const std::uint64_t deliveryId = source->schedule(delivery);
  const std::vector<CandidateRecord> candidates = source->candidates();
  // An all-ones id means no marker, so both neurons must have one for the patches below to test
  // anything.
  ASSERT_NE(candidates[0].candidateEvent, ~std::uint64_t{0});
  ASSERT_NE(candidates[1].candidateEvent, ~std::uint64_t{0});
  const Bytes good = source->save();

  auto target = makeEngine(small);
  target->processWindows(cpu, 3 * kDMin);
  const Bytes before = target->save();
  const std::vector<Event> pendingBefore = target->store().pending();

  // The records follow the states and the random blob: time, bound, event.
  const std::size_t n = 3;
  const std::uint64_t randomLength = dpsh_test::u64At(good, 8 + 8 + n * 40);
  // The candidate records start right after the random snapshot.
  const std::size_t recordsAt = 8 + 8 + n * 40 + 8 + static_cast<std::size_t>(randomLength);
  auto withRecord = [&](std::size_t neuron, std::size_t field, std::uint64_t value) {
    Bytes b = good;
    // Each record is 24 bytes: field 0 is the time, field 1 the bound's bits, and field 2 the
    // marker's event id.
    patchLe(b, recordsAt + neuron * 24 + field * 8, value, 8);
    return b;
  };
  const double bound = candidates[0].candidateBound;
  struct Row {
    const char* name;
    Bytes blob;
  };
  const Row rows[] = {
      {"neuron 0 names the pending delivery", withRecord(0, 2, deliveryId)},
      {"neuron 0 names neuron 1's marker", withRecord(0, 2, candidates[1].candidateEvent)},
      {"neuron 0 names an id never issued", withRecord(0, 2, 1u << 30)},
      {"neuron 0's marker at another time",
       withRecord(0, 0, static_cast<std::uint64_t>(candidates[0].candidateTime + 1))},
      {"neuron 0's marker under another bound",
       withRecord(0, 1, std::bit_cast<std::uint64_t>(std::nextafter(bound, 1e300)))},
      {"neuron 0's time without a marker", withRecord(0, 2, ~std::uint64_t{0})},
  };
  for (const Row& row : rows) {
    EXPECT_FALSE(target->load(row.blob)) << row.name;
    EXPECT_EQ(target->save(), before) << row.name;
    // The store keeps its pending events too, not just the saved bytes.
    EXPECT_EQ(target->store().pending().size(), pendingBefore.size()) << row.name;
  }

  // The good blob loads with the delivery still pending.
  ASSERT_TRUE(target->load(good));
  EXPECT_EQ(target->save(), good);
  const std::vector<Event> pending = target->store().pending();
  // The delivery is present exactly once, neither dropped nor duplicated.
  EXPECT_EQ(std::count_if(pending.begin(), pending.end(),
                          [&](const Event& e) { return e.id == deliveryId; }),
            1);
}

TEST(WindowEngineTest, KernelFlagsFailTheWindow) {
  auto engine = makeEngine();
  FaultyBackend bound;
  expectThrow<WindowEngineError>([&] { engine->processWindows(bound, kHorizon); },
                                 "DPSH hazard upper bound underestimated lambda");
  auto other = makeEngine();
  FaultyBackend many;
  many.tooMany = true;
  expectThrow<WindowEngineError>(
      [&] { other->processWindows(many, kHorizon); },
      "more spikes in one window than the model allows; check d_min against the refractory period");
}

TEST(WindowEngineTest, ObservationsAreDeliveredEvenWithoutEvents) {
  Spec quiet;
  // A base rate of 0 means no spontaneous spikes and no candidates.
  quiet.baseRate = 0.0;
  auto engine = makeEngine(quiet);
  RecordingObserver observer;
  Event a;
  a.time = 50;
  a.kind = kEventObservation;
  Event b = a;
  b.time = 5;
  const std::uint64_t idA = engine->addObservation(a);
  // b is declared second but falls earlier in time.
  const std::uint64_t idB = engine->addObservation(b);
  // Ids are issued one apart in declaration order, not time order, starting from the value
  // asserted here.
  EXPECT_EQ(idA, 9223372036854775807ULL);
  EXPECT_EQ(idB, 9223372036854775808ULL);
  engine->setObserver(&observer);
  CpuWindowBackend cpu;
  // Running to 20 reaches only b, at 5.
  engine->processWindows(cpu, 20);
  ASSERT_EQ(observer.seen.size(), 1u);
  EXPECT_EQ(observer.seen[0].time, 5);
  // The trace holds each neuron's candidate time, which is -1 for every neuron here because none
  // has a candidate.
  EXPECT_EQ(observer.traces[0], std::vector<ModelTime>(quiet.neurons, -1));
  // a is still ahead in time, but declaring any observation after a run has begun is refused.
  expectThrow<WindowEngineError>([&] { engine->addObservation(a); },
                                 "observer events must be declared before the run");
  engine->processWindows(cpu, 100);
  ASSERT_EQ(observer.seen.size(), 2u);
  EXPECT_EQ(observer.seen[1].time, 50);
}

TEST(WindowEngineTest, ObservationsSeeWhatARunStoppedThereHolds) {
  CpuWindowBackend cpu;
  const ModelTime when = 37 * kDMin;
  auto observed = makeEngine();
  RecordingObserver observer;
  Event obs;
  obs.time = when;
  obs.kind = kEventObservation;
  observed->addObservation(obs);
  observed->setObserver(&observer);
  observed->processWindows(cpu, kHorizon);

  auto stopped = makeEngine();
  stopped->processWindows(cpu, when);
  ASSERT_EQ(observer.seen.size(), 1u);
  for (std::size_t n = 0; n < stopped->states().size(); ++n) {
    NeuronState expected = stopped->states()[n];
    // stopped's states may lag behind `when`, so they are advanced to `when` before comparing with
    // what the observer saw.
    advanceState(expected, NeuronParameters{}, when);
    EXPECT_EQ(observer.states[0][n].v, expected.v) << n;
    EXPECT_EQ(observer.states[0][n].w, expected.w) << n;
    EXPECT_EQ(observer.states[0][n].lastUpdate, when) << n;
    // The observer's trace equals each neuron's candidate time at that moment.
    EXPECT_EQ(observer.traces[0][n], stopped->candidates()[n].candidateTime) << n;
  }
  // Watching changes nothing.
  auto plain = makeEngine();
  plain->processWindows(cpu, kHorizon);
  EXPECT_TRUE(sameSpikes(plain->spikes(), observed->spikes()));
}

TEST(WindowEngineTest, CandidatesCanBeReseededOnlyBeforeTheRun) {
  auto engine = makeEngine();
  Spec spec;
  // Three bounds for 40 neurons is a size mismatch.
  expectThrow<WindowEngineError>([&] { engine->reseedCandidates(std::vector<double>(3, 0.0)); },
                                 "initial modulation bounds do not match neurons");
  const auto before = engine->candidates();
  engine->reseedCandidates(std::vector<double>(spec.neurons, 0.5));
  // Raised bounds give other candidates, each scheduled as a marker.
  bool changed = false;
  for (std::size_t n = 0; n < before.size(); ++n) {
    changed |= before[n].candidateBound != engine->candidates()[n].candidateBound;
    EXPECT_NE(engine->candidates()[n].candidateEvent, ~std::uint64_t{0});
  }
  EXPECT_TRUE(changed);
  CpuWindowBackend cpu;
  engine->processWindows(cpu, kHorizon / 10);
  // After a run has processed windows, reseeding is refused.
  expectThrow<WindowEngineError>(
      [&] { engine->reseedCandidates(std::vector<double>(spec.neurons, 0.0)); },
      "initial candidates can only be reseeded before run");
}

TEST(WindowEngineTest, MidWindowObservationsMatchAShorterWindowsBoundary) {
  // Without a time-varying drive a neuron's draws and inputs do not depend on
  // where windows end, so halving the window length leaves every spike in
  // place, and an observation in the middle of a long window sits on the
  // boundary of a short one.
  CpuWindowBackend cpu;
  // Just after a spike, in the second half of a long window: the spiking
  // neuron is integrated in that window, so the shadow run matters.
  auto plain = makeEngine();
  plain->processWindows(cpu, kHorizon);
  const ModelTime half = kDMin / 2;
  ModelTime when = -1;
  for (const SpikeRecord& s : plain->spikes()) {
    // k counts half-windows up to and including the spike. An odd k puts `when` in the middle of a
    // long window. A spike at 3.2e6 gives k = 7 and when = 3.5e6; a spike at 3.7e6 gives k = 8 and
    // is skipped.
    const ModelTime k = s.time / half + 1;
    if (k % 2 == 1) {
      when = k * half;
      break;
    }
  }
  ASSERT_GT(when, 0);
  Event obs;
  obs.time = when;
  obs.kind = kEventObservation;

  auto longWindows = makeEngine();
  RecordingObserver longObserver;
  longWindows->addObservation(obs);
  longWindows->setObserver(&longObserver);
  longWindows->processWindows(cpu, kHorizon);

  // This engine uses half-length windows with the same delays, so `when` lands on one of its
  // window boundaries.
  auto shortWindows = makeEngine(Spec{}, kDMin / 2);
  RecordingObserver shortObserver;
  shortWindows->addObservation(obs);
  shortWindows->setObserver(&shortObserver);
  shortWindows->processWindows(cpu, kHorizon);

  EXPECT_TRUE(sameSpikes(longWindows->spikes(), shortWindows->spikes()));
  EXPECT_TRUE(sameSpikes(longWindows->spikes(), plain->spikes()));
  // Half-length windows must produce more windows.
  EXPECT_GT(shortWindows->counters().windows, longWindows->counters().windows);
  ASSERT_EQ(longObserver.seen.size(), 1u);
  ASSERT_EQ(shortObserver.seen.size(), 1u);
  for (std::size_t n = 0; n < longObserver.states[0].size(); ++n) {
    EXPECT_EQ(longObserver.states[0][n].v, shortObserver.states[0][n].v) << n;
    EXPECT_EQ(longObserver.states[0][n].w, shortObserver.states[0][n].w) << n;
    // States, refractory times and candidate times must all agree, not just v and w.
    EXPECT_EQ(longObserver.states[0][n].refractoryUntil, shortObserver.states[0][n].refractoryUntil)
        << n;
    EXPECT_EQ(longObserver.traces[0][n], shortObserver.traces[0][n]) << n;
  }
}
