/*
 * Tests the adapter that wraps a spiking DpshRuntime and its window backend behind the runtime
 * interface used by orchestration. makeAdapter builds a two-neuron runtime with one input channel
 * and named observer regions, which read fields of the neuron state into float buffers. The
 * adapter tests cover the capability mask, argument checks at construction, time moving forward,
 * causal injection, and snapshot/restore that leaves state unchanged when it refuses. The last two
 * tests put adapters inside RuntimeEngine under the serial scheduler. They check that a two-engine
 * system runs the same twice, and that an aborted prepare rolls the runtime back to its
 * checkpoint.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Core/Dpsh/DpshRuntimeAdapter.h"
#include "Core/Orchestration/LogicalScheduler.h"
#include "Core/Orchestration/OrchestrationIr.h"
#include "Core/Orchestration/RuntimeEngine.h"
#include "Core/Orchestration/SerialMessageBus.h"
#include "Core/Orchestration/SystemRegistry.h"
#include "Core/Orchestration/TensorStore.h"
#include "Core/Orchestration/TraceRecorder.h"
#include "SpikingRuntimes.h"
#include "tests/Orchestration/OrchestrationTestSupport.h"
#include "tests/Support/ExpectThrow.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Dpsh;
using namespace dpsh_test;
using test_support::expectThrow;

namespace {

// The composite example's spiking runtime: two neurons, channel "top_down"
// on both, region "salience" over both voltages.
RuntimeOptions exampleOptions() {
  // Channel "top_down" feeds both neurons, so one injection reaches neuron 0 and neuron 1.
  RuntimeOptions o;
  o.neurons = 2;
  o.channels = {channelSpec("top_down", {0, 1})};
  return o;
}

// The backend is created first because makeRuntime keeps only its raw pointer. Both are then moved
// into the adapter, so the backend lives exactly as long as the runtime that uses it.
std::unique_ptr<DpshRuntimeAdapter> makeAdapter(const RuntimeOptions& o = exampleOptions(),
                                                std::map<std::string, ObserverRegion> regions = {
                                                    {"salience", {0, 2, 0}}}) {
  auto backend = std::make_unique<CpuWindowBackend>();
  auto runtime = makeRuntime(o, backend.get());
  return std::make_unique<DpshRuntimeAdapter>(std::move(backend), std::move(runtime),
                                              std::move(regions));
}

// The buffer is sized to width before the call, because read refuses a buffer whose size differs
// from the region's width.
std::vector<float> readRegion(DpshRuntimeAdapter& a, const std::string& name, std::size_t width) {
  std::vector<float> out(width);
  a.read(name, out);
  return out;
}

}  // namespace

TEST(DpshRuntimeAdapterTest, CapabilitiesFollowTheComponents) {
  // This adapter differs from the next one by channel "top_down" and region "salience". The masks
  // differ only by 0x800, the channel bit, so regions add no capability bit.
  EXPECT_EQ(makeAdapter()->capabilities(), 0x1856u);
  EXPECT_EQ(makeAdapter(RuntimeOptions{}, {})->capabilities(), 0x1056u);
  // Plasticity 0x20, oscillators 0x8, channels 0x800, prediction 0x400.
  EXPECT_EQ(makeAdapter(fullOptions(), {})->capabilities(), 0x1056u | 0x20 | 0x8 | 0x800 | 0x400);
  RuntimeOptions recorderOnly;
  recorderOnly.recorder = RecorderConfig{};
  // A recorder alone sets no capability bit.
  EXPECT_EQ(makeAdapter(recorderOnly, {})->capabilities(), 0x1056u);
}

TEST(DpshRuntimeAdapterTest, ConstructionChecksBackendRuntimeAndRegions) {
  // This backend is not owned by the adapter; it exists only to build a valid runtime for the
  // null-backend case.
  CpuWindowBackend unowned;
  expectThrow<std::invalid_argument>(
      [&] { DpshRuntimeAdapter(nullptr, makeRuntime(exampleOptions(), &unowned), {}); },
      "DPSH runtime adapter requires owned backend and runtime");
  expectThrow<std::invalid_argument>(
      [&] { DpshRuntimeAdapter(std::make_unique<CpuWindowBackend>(), nullptr, {}); },
      "DPSH runtime adapter requires owned backend and runtime");
  // Regions are {first, width, kind}. With two neurons, width 0 is refused even at first 2, and
  // any first+width above 2 is refused.
  const ObserverRegion bad[] = {{2, 0, 0}, {3, 1, 0}, {1, 2, 0}, {0, 3, 1}};
  for (const ObserverRegion& r : bad) {
    // Encodes a region as first*10+width (for example {3,1,0} gives 31) so a failing iteration can
    // be identified.
    SCOPED_TRACE(r.first * 10 + r.width);
    expectThrow<std::invalid_argument>(
        [&] {
          makeAdapter(exampleOptions(), {{"r", r}});
        },
        "DPSH observer region is outside state vector");
  }
  // An empty region name is refused with the same message as an out-of-range region.
  expectThrow<std::invalid_argument>(
      [&] {
        makeAdapter(exampleOptions(), {{"", {0, 1, 0}}});
      },
      "DPSH observer region is outside state vector");
  // A region may end exactly at the last neuron (first 1, width 1), and kind 1 is accepted there.
  EXPECT_NO_THROW(makeAdapter(exampleOptions(), {{"all", {0, 2, 0}}, {"end", {2 - 1, 1, 1}}}));
}

TEST(DpshRuntimeAdapterTest, AdvanceInjectAndRead) {
  auto a = makeAdapter(exampleOptions(), {{"salience", {0, 2, 0}}, {"adapt", {1, 1, 1}}});
  // advance takes an absolute target time, not a step. A target below the current time throws.
  a->advance(7000);
  expectThrow<std::invalid_argument>([&] { a->advance(5000); },
                                     "DPSH runtime cannot advance backwards");
  // Advancing to the current time again is allowed and still counts, which gives advances == 2 at
  // time 7000.
  a->advance(7000);
  EXPECT_EQ(a->progress().advances, 2u);
  EXPECT_EQ(a->progress().time, 7000);
  const std::vector<float> two = {1.0f, 2.0f};
  // An input channel takes exactly one value per injection, so a two-element vector is refused.
  expectThrow<std::invalid_argument>(
      [&] { a->inject("top_down", two, 0); },
      "DPSH channel injection is scalar and must be explicitly adapted");
  const std::vector<float> one = {0.75f};
  // Times before the committed 7000 are refused. 7500 lies ahead and is queued until the next
  // advance.
  expectThrow<std::invalid_argument>([&] { a->inject("top_down", one, 6999); },
                                     "DPSH injection is in causal past");
  expectThrow<InvalidModality>([&] { a->inject("nowhere", one, 7000); },
                               "unknown input channel nowhere");
  // Unknown channel names throw InvalidModality, not invalid_argument.
  a->inject("top_down", one, 7500);
  a->advance(8000);
  // The injection reached both neurons in the window of 7500.
  const std::span<const NeuronState> states = a->runtime().neuronStates();
  EXPECT_EQ(readRegion(*a, "salience", 2),
            (std::vector<float>{static_cast<float>(states[0].v), static_cast<float>(states[1].v)}));
  EXPECT_EQ(readRegion(*a, "adapt", 1), (std::vector<float>{static_cast<float>(states[1].w)}));
  // Kind 0 regions read each neuron's v and kind 1 reads w, both narrowed to float. lastUpdate at
  // or past 7500 shows the queued injection was processed.
  EXPECT_GE(states[0].lastUpdate, 7500);
  std::vector<float> three(3);
  // A width mismatch and an unknown name produce one shared message.
  expectThrow<std::invalid_argument>([&] { a->read("salience", three); },
                                     "unknown DPSH observer region or width mismatch");
  expectThrow<std::invalid_argument>([&] { a->read("missing", three); },
                                     "unknown DPSH observer region or width mismatch");
}

TEST(DpshRuntimeAdapterTest, SnapshotRestoreContinuesIdentically) {
  auto a = makeAdapter(fullOptions(), {{"all", {0, 4, 0}}});
  const std::vector<float> one = {0.5f};
  a->inject("top_down", one, 2000);
  a->advance(20000);
  // The snapshot is taken after an injection and an advance, so the queued-input and progress
  // counters are both part of what must round-trip.
  const Bytes snap = a->snapshot();
  a->advance(50000);
  const Bytes after = a->snapshot();
  const std::vector<float> readAfter = readRegion(*a, "all", 4);

  // Restoring rewinds time to 20000 and the advance count to 2. The injection does not count as an
  // advance.
  a->restore(snap);
  EXPECT_EQ(a->progress().time, 20000);
  EXPECT_EQ(a->progress().advances, 2u);
  a->advance(50000);
  // Advancing again from the restored state must reproduce the later snapshot byte for byte, as
  // well as the region values.
  EXPECT_EQ(a->snapshot(), after);
  EXPECT_EQ(readRegion(*a, "all", 4), readAfter);

  // Refusals change nothing and say why.
  Bytes otherSeed;
  {
    RuntimeOptions o = fullOptions();
    o.seed = 12;
    // Snapshots from runtimes with a different seed or label are structurally valid but must still
    // be refused as incompatible.
    otherSeed = makeAdapter(o, {})->snapshot();
  }
  Bytes otherLabel;
  {
    RuntimeOptions o = fullOptions();
    o.label = "other";
    otherLabel = makeAdapter(o, {})->snapshot();
  }
  // A 100-byte prefix of a valid snapshot.
  Bytes cut(snap.begin(), snap.begin() + 100);
  for (const Bytes* bad : {&otherSeed, &otherLabel, &cut}) {
    expectThrow<std::invalid_argument>([&] { a->restore(*bad); },
                                       "invalid or incompatible DPSH snapshot");
    // Each refused restore must leave the adapter exactly at the state it had before, here the
    // state at time 50000.
    EXPECT_EQ(a->snapshot(), after);
  }
  Bytes version = snap;
  // Patches the byte that makes the engine version text read beta.2 (see the expected message). A
  // version mismatch throws IncompatibleCheckpoint instead of the generic refusal.
  version[16 + 11] = '2';
  expectThrow<IncompatibleCheckpoint>(
      [&] { a->restore(version); },
      "checkpoint engine_version '2.0.0-beta.2' is incompatible with '2.0.0-beta.1'");
  EXPECT_EQ(a->snapshot(), after);
  EXPECT_EQ(a->progress().time, 50000);
}

namespace {

using namespace Pelorin::Core::Orchestration;

// spike.out --(delay 1)--> sink.in: the first runtime's neuron 0 voltage
// drives the second's "top_down" channel. One model time unit is 1000 ticks.
SystemSpec spikingSystem() {
  // Both engines have the same kind and implementation, so one RuntimeEngineFactory serves both,
  // with per-engine mappings chosen by id.
  SystemSpec s;
  s.id = "spiking";
  for (const char* id : {"spike", "sink"}) {
    EngineSpec e;
    e.id = id;
    e.kind = EngineClass::Dpsh;
    e.implementation = "dpsh";
    e.semanticApiVersion = 1;
    e.ports = {std::string(id) == "spike" ? orchestration_test::port("out", 1, {1}, "Scalar/1")
                                          : orchestration_test::port("in", 0, {1}, "Scalar/1")};
    s.engines.push_back(e);
  }
  ConnectionSpec c;
  c.id = "spike.sink";
  c.sourceEngine = "spike";
  c.sourcePort = "out";
  c.destinationEngine = "sink";
  c.destinationPort = "in";
  // With delay 1, each output from spike at time t reaches sink at t+1.
  c.delay = 1;
  c.capacity = 4;
  c.overflowPolicy = 0;
  s.connections = {c};
  return s;
}

// The results of one scheduled run, kept so two separate runs can be compared.
struct SpikingRun {
  std::vector<TransitionRecord> records;
  Bytes sinkSnapshot;
  std::uint64_t sinkInjections = 0;
};

SpikingRun runSpikingSystem() {
  const SystemSpec system = spikingSystem();
  TensorStore store("spiking-store", 1 << 20, 1);
  SystemRegistry registry;
  RuntimeMapping spike;
  spike.ratio = 1000;
  spike.outputs = {{"out", "salience", "spike.sink"}};
  RuntimeMapping sink;
  sink.ratio = 1000;
  sink.inputs = {{"in", "top_down"}};
  // The creator stores a raw pointer to the sink adapter before ownership passes to the engine.
  // The pointer is read only while `running` still owns it.
  const DpshRuntimeAdapter* sinkRuntime = nullptr;
  auto creator = [&](const EngineSpec& spec) -> std::unique_ptr<Runtime::IRuntime> {
    RuntimeOptions o = exampleOptions();
    // The two engines get different seeds so their runtimes do not evolve identically.
    o.seed = spec.id == "spike" ? 5 : 6;
    auto adapter = makeAdapter(o, {{"salience", {0, 1, 0}}});
    if (spec.id == "sink") sinkRuntime = adapter.get();
    return adapter;
  };
  registry.registerEngineFactory(std::make_shared<RuntimeEngineFactory>(
      EngineClass::Dpsh, "dpsh",
      std::map<std::string, RuntimeMapping>{{"spike", spike}, {"sink", sink}}, creator,
      std::map<std::string, ProbeEvidence>{}));
  const ResolvedManifest manifest = registry.resolve(system);
  RunningSystem running = registry.instantiate(manifest, &store);
  SerialMessageBus bus(system, &store);
  TraceRecorder trace(256, TraceRecorder::kDrop, hashSystemSpec(system), manifest.manifestHash,
                      "orchestration");
  SerialLogicalScheduler scheduler(system, &bus, engineBindings(running), 16, {}, &store, &trace,
                                   manifest.manifestHash);
  // Ten spike work items at model times 0, 4, ..., 36. runUntil(45) covers them all, along with
  // the sink deliveries at time+1.
  for (std::int64_t t = 0; t < 40; t += 4) {
    WorkItem w;
    w.modelTime = t;
    w.engine = "spike";
    w.key = "tick";
    scheduler.schedule(w);
  }
  scheduler.runUntil(45);
  SpikingRun out;
  out.records = scheduler.transitions();
  out.sinkSnapshot = running.engine("sink").snapshot();
  // Reads the injection count of channel 0 (top_down) on the sink runtime, which counts the values
  // delivered over the connection.
  out.sinkInjections = sinkRuntime->runtime().inputChannels()->stats(0).injections;
  return out;
}

}  // namespace

TEST(DpshRuntimeAdapterTest, RunsInsideARuntimeEngineUnderTheScheduler) {
  const SpikingRun run = runSpikingSystem();
  std::uint64_t spikeSteps = 0;
  std::uint64_t sinkSteps = 0;
  for (const TransitionRecord& r : run.records) {
    // Every transition must commit. On failure the record's reason is printed.
    EXPECT_EQ(r.status, static_cast<std::uint8_t>(TransitionStatus::Committed)) << r.reason;
    (r.engine == "spike" ? spikeSteps : sinkSteps) += 1;
  }
  EXPECT_EQ(spikeSteps, 10u);
  EXPECT_EQ(sinkSteps, 10u);
  // Ten spike steps each deliver one value, and each becomes one sink step and one channel
  // injection.
  EXPECT_EQ(run.sinkInjections, 10u);
  // The same system runs the same way again.
  const SpikingRun again = runSpikingSystem();
  // A fresh store, registry and scheduler must give identical transition records and an identical
  // sink snapshot.
  EXPECT_EQ(again.records, run.records);
  EXPECT_EQ(again.sinkSnapshot, run.sinkSnapshot);
}

TEST(DpshRuntimeAdapterTest, AbortInsideTheRuntimeEngineRestoresTheCheckpoint) {
  TensorStore store("store", 1 << 20, 1);
  EngineSpec spec = spikingSystem().engines[0];
  RuntimeMapping mapping;
  mapping.ratio = 1000;
  mapping.outputs = {{"out", "salience", "spike.sink"}};
  auto adapter = makeAdapter(fullOptions(), {{"salience", {0, 1, 0}}});
  const DpshRuntimeAdapter* runtime = adapter.get();
  RuntimeEngine engine(spec, EngineDescriptor{}, mapping, std::move(adapter), &store);
  // The engine starts at epoch 3. The work item must carry the same engineEpoch to be accepted.
  engine.start(3);
  const Bytes before = engine.snapshot();
  WorkItem w;
  w.token = 1;
  w.modelTime = 30;
  w.engine = "spike";
  w.engineEpoch = 3;
  w.key = "tick";
  engine.prepare(w);
  // With ratio 1000, model time 30 maps to runtime time 30000, so prepare has already advanced the
  // runtime.
  EXPECT_EQ(runtime->runtime().committedTime(), 30000);
  // Aborting token 1 restores the checkpoint taken before prepare. Both the engine snapshot and
  // the runtime's committed time return to their earlier values.
  engine.abort(1);
  EXPECT_EQ(engine.snapshot(), before);
  EXPECT_EQ(runtime->runtime().committedTime(), 0);
  // A new token is used for the retry. The same work item then prepares and commits, leaving the
  // runtime at 30000 with committed windows.
  w.token = 2;
  engine.prepare(w);
  engine.commit(2);
  EXPECT_EQ(runtime->runtime().committedTime(), 30000);
  EXPECT_GT(runtime->runtime().committedWindows(), 0u);
}
