/*
 * Tests the runtime engine, which puts a runtime behind the orchestration engine interface, along
 * with the integer rule that maps model time to runtime time and the factory that describes,
 * probes and builds engines. Most tests build an engine through Fixture. Fixture hands a
 * FakeRuntime to the engine, maps engine ports to runtime channels and starts the engine at epoch
 * 5. The tests then drive prepare followed by commit or abort against one shared TensorStore. They
 * check which payloads stay valid in the store after each step and that stats and the execution
 * log change only on commit. They also check the snapshot image and that a failed restore leaves
 * the engine's image unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Core/Orchestration/RuntimeEngine.h"
#include "Core/Orchestration/TensorStore.h"
#include "FakeEngines.h"
#include "FakeRuntime.h"
#include "OrchestrationTestSupport.h"
#include "tests/Support/ExpectThrow.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Orchestration;
using orchestration_test::FakeRuntime;
using orchestration_test::loadFloats;
using orchestration_test::port;
using orchestration_test::storeFloats;
using test_support::expectThrow;

namespace {

// Used as a runtime origin to show that the mapping reaches the largest int64 exactly at the model
// origin and overflows one model tick later.
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// Every test uses this spec: Float32 ports "in" and "out", plus an Int32 input "ints" and a
// Float64 output "wide", so tests can reach the Float32-only checks on both the input and the
// output side.
EngineSpec alphaSpec() {
  EngineSpec spec;
  spec.id = "alpha";
  spec.kind = EngineClass::Sync;
  spec.implementation = "fake-runtime";
  spec.semanticApiVersion = 1;
  spec.ports = {port("in", 0), port("out", 1)};
  PortSpec ints = port("ints", 0);
  ints.dtype = DType::Int32;
  PortSpec wide = port("wide", 1);
  wide.dtype = DType::Float64;
  spec.ports.push_back(ints);
  spec.ports.push_back(wide);
  return spec;
}

// Maps engine port "in" to runtime channel "a" and "ints" to "b", and publishes runtime region
// "sum" through port "out" on connection "c.out". Ratio, grid and origins keep their defaults,
// which map model time 3 to runtime time 3 in the commit test.
RuntimeMapping alphaMapping() {
  RuntimeMapping m;
  m.inputs = {{"in", "a"}, {"ints", "b"}};
  m.outputs = {{"out", "sum", "c.out"}};
  return m;
}

// The id {7, 3} set here is the id the execution log later reports as the input message of a
// committed delivery.
Message delivery(const PayloadHandle& payload, const std::string& port = "in") {
  Message m;
  m.id = {7, 3};
  m.connection = "c.in";
  m.destinationEngine = "alpha";
  m.destinationPort = port;
  m.payload = payload;
  return m;
}

// Epoch 5 matches the Fixture's start epoch, so passing any other epoch makes prepare reject the
// item as stale. Kind 0 carries no envelope; tests that attach a delivery switch to kind 1.
WorkItem work(std::uint64_t token, std::int64_t time, std::uint64_t epoch = 5) {
  WorkItem w;
  w.token = token;
  w.modelTime = time;
  w.engine = "alpha";
  w.engineEpoch = epoch;
  w.kind = 0;
  w.key = "go";
  return w;
}

// Holds the store and the recorded runtime calls. It also keeps a raw pointer to the runtime, so
// tests can inspect runtime state after the engine has taken the unique_ptr.
struct Fixture {
  TensorStore store{"store", 1 << 20, 1};
  FakeRuntime::Calls calls;
  FakeRuntime* runtime = nullptr;
  std::unique_ptr<RuntimeEngine> engine;

  explicit Fixture(RuntimeMapping mapping = alphaMapping()) {
    auto rt = std::make_unique<FakeRuntime>(std::vector<std::string>{"a", "b"}, 2, &calls);
    // The pointer is taken before ownership moves into the engine, because the unique_ptr is empty
    // after the move.
    runtime = rt.get();
    engine = std::make_unique<RuntimeEngine>(alphaSpec(), EngineDescriptor{}, std::move(mapping),
                                             std::move(rt), &store);
    // Leaves the engine started and idle, so each test can call prepare with work() at once.
    engine->start(5);
  }
};

}  // namespace

// The expected runtime time is runtimeOrigin + (t - modelOrigin) * ratio / grid, and it must come
// out as an exact integer. Times off the grid, times before the model origin, zero ratio or grid,
// and negative origins are rejected. Overflow of the product or of the final sum is reported
// separately.
TEST(MapTime, FollowsTheExactIntegerRule) {
  struct Row {
    const char* name;
    std::int64_t modelOrigin, runtimeOrigin;
    std::uint64_t ratio, grid;
    std::int64_t t;
    std::int64_t expected;
    const char* error;  // null: expect `expected`
  };
  // 2^63 is one past the largest int64: as a ratio it fits an unsigned product but never the
  // signed result.
  const std::uint64_t big = std::uint64_t{1} << 63;
  const Row rows[] = {
      {"identity", 0, 0, 1, 1, 17, 17, nullptr},
      {"half grid off", 0, 0, 1, 2, 3, 0, "model time is off the declared runtime clock grid"},
      {"half grid on", 0, 0, 1, 2, 4, 2, nullptr},
      // (14 - 10) * 3 / 2 = 6 after the runtime origin 100.
      {"origins and ratio", 10, 100, 3, 2, 14, 106, nullptr},
      {"before origin", 10, 0, 1, 1, 9, 0, "time precedes mapping origin"},
      {"ratio zero", 0, 0, 0, 1, 1, 0, "time mapping ratio/origins must be non-negative"},
      {"grid zero", 0, 0, 1, 0, 1, 0, "time mapping ratio/origins must be non-negative"},
      {"negative model origin", -1, 0, 1, 1, 1, 0,
       "time mapping ratio/origins must be non-negative"},
      {"negative runtime origin", 0, -1, 1, 1, 1, 0,
       "time mapping ratio/origins must be non-negative"},
      // 2^63 * 2 = 2^64 does not fit.
      {"product overflow", 0, 0, big, 1, 2, 0, "time mapping multiplication overflow"},
      // 2^63 fits the product but not the result.
      {"result overflow", 0, 0, big, 1, 1, 0, "mapped runtime time overflow"},
      {"max origin at origin", 0, kMaxI64, 1, 1, 0, kMaxI64, nullptr},
      {"max origin later", 0, kMaxI64, 1, 1, 1, 0, "mapped runtime time overflow"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RuntimeMapping m;
    m.modelOrigin = row.modelOrigin;
    m.runtimeOrigin = row.runtimeOrigin;
    m.ratio = row.ratio;
    m.grid = row.grid;
    // The expected exception type follows from the message: texts that mention overflow expect
    // overflow_error, and all other failures expect invalid_argument.
    if (row.error == nullptr) {
      EXPECT_EQ(mapTime(m, row.t), row.expected);
    } else if (std::string(row.error).find("overflow") != std::string::npos) {
      expectThrow<std::overflow_error>([&] { mapTime(m, row.t); }, row.error);
    } else {
      expectThrow<std::invalid_argument>([&] { mapTime(m, row.t); }, row.error);
    }
  }
}

// The factory's descriptor carries its own kind, type and verified evidence, plus fixed defaults:
// no ports, Float32 only, the "host" variant, and the flag set. Probing an unknown capability
// returns "unsupported" evidence instead of throwing.
TEST(RuntimeEngineFactory, DescribesProbesAndCreates) {
  const ProbeEvidence verified{2, "tool", 3, "suite"};
  auto creator = [](const EngineSpec&) {
    return std::make_unique<FakeRuntime>(std::vector<std::string>{"a", "b"});
  };
  RuntimeEngineFactory factory(EngineClass::Sync, "sync-runtime", {{"alpha", alphaMapping()}},
                               creator, {{"execute", verified}});
  const EngineDescriptor d = factory.descriptor();
  EXPECT_EQ(d.type, "sync-runtime");
  EXPECT_EQ(d.semanticApiVersion, 1u);
  EXPECT_EQ(d.kind, EngineClass::Sync);
  EXPECT_EQ(d.capabilities.at("execute"), verified);
  EXPECT_TRUE(d.ports.empty());
  EXPECT_EQ(d.dtypes, std::set<DType>{DType::Float32});
  EXPECT_EQ(d.variants, std::set<std::string>{"host"});
  EXPECT_TRUE(d.descriptorFlag);
  EXPECT_EQ(factory.probe("execute"), verified);
  EXPECT_EQ(factory.probe("fly"), (ProbeEvidence{3, "runtime-engine", 1, "unsupported"}));

  TensorStore store("store", 1024, 1);
  // create receives its services as a pointer to a TensorStore pointer. A null store and a spec
  // whose kind differs from the factory's both fail with the same message.
  TensorStore* slot = &store;
  TensorStore* empty = nullptr;
  EngineSpec other = alphaSpec();
  other.kind = EngineClass::Dpsh;
  expectThrow<std::invalid_argument>([&] { factory.create(other, &slot); },
                                     "runtime engine factory kind/services mismatch");
  expectThrow<std::invalid_argument>([&] { factory.create(alphaSpec(), &empty); },
                                     "runtime engine factory kind/services mismatch");
  // Kind and store are correct here, but no mapping was registered under the id "beta".
  EngineSpec unmapped = alphaSpec();
  unmapped.id = "beta";
  expectThrow<std::invalid_argument>([&] { factory.create(unmapped, &slot); },
                                     "runtime engine mapping missing for 'beta'");
  auto engine = factory.create(alphaSpec(), &slot);
  ASSERT_NE(engine, nullptr);
  // The created engine reports the factory's descriptor but takes its ports from the spec.
  EXPECT_EQ(engine->descriptor(), d);
  EXPECT_EQ(engine->ports(), alphaSpec().ports);

  // An empty type name and a null creator are each enough to reject the factory.
  expectThrow<std::invalid_argument>(
      [&] { RuntimeEngineFactory(EngineClass::Sync, "", {}, creator, {}); },
      "invalid runtime engine factory");
  expectThrow<std::invalid_argument>(
      [&] { RuntimeEngineFactory(EngineClass::Sync, "x", {}, nullptr, {}); },
      "invalid runtime engine factory");
}

// Construction rejects a null runtime and any mapping entry whose port is missing or has the wrong
// direction. After construction, the lifecycle allows one start per run, one prepared item at a
// time, and no work after stop.
TEST(RuntimeEngine, ConstructorAndLifecycleGuards) {
  TensorStore store("store", 1024, 1);
  expectThrow<std::invalid_argument>(
      [&] { RuntimeEngine(alphaSpec(), {}, alphaMapping(), nullptr, &store); },
      "runtime engine has no runtime");
  // "out" exists, but as an output: it cannot take input.
  RuntimeMapping wrongDirection = alphaMapping();
  wrongDirection.inputs["out"] = "a";
  expectThrow<std::invalid_argument>(
      [&] {
        RuntimeEngine(alphaSpec(), {}, wrongDirection,
                      std::make_unique<FakeRuntime>(std::vector<std::string>{"a"}), &store);
      },
      "runtime mapping references missing port 'out'");
  // The output list names a port that the spec does not declare at all.
  RuntimeMapping missingOutput = alphaMapping();
  missingOutput.outputs.push_back({"nope", "sum", "c"});
  expectThrow<std::invalid_argument>(
      [&] {
        RuntimeEngine(alphaSpec(), {}, missingOutput,
                      std::make_unique<FakeRuntime>(std::vector<std::string>{"a"}), &store);
      },
      "runtime mapping references missing port 'nope'");

  Fixture f;
  // The Fixture has already started the engine, so a second start fails whatever its epoch.
  expectThrow<std::logic_error>([&] { f.engine->start(6); }, "invalid runtime engine start");
  const char* guard = "runtime engine is stopped, stale or already preparing work";
  // Epoch 4 does not match the running epoch 5.
  expectThrow<std::logic_error>([&] { f.engine->prepare(work(1, 0, 4)); }, guard);
  f.engine->prepare(work(1, 0));
  // One item is already prepared and neither committed nor aborted.
  expectThrow<std::logic_error>([&] { f.engine->prepare(work(2, 0)); }, guard);
  f.engine->stop();
  EXPECT_FALSE(f.engine->started());
  EXPECT_FALSE(f.engine->prepared());
  expectThrow<std::logic_error>([&] { f.engine->prepare(work(3, 0)); }, guard);

  Fixture g;
  // A separately started engine also refuses start(0), with the same message.
  expectThrow<std::logic_error>([&] { g.engine->start(0); }, "invalid runtime engine start");
}

// prepare already writes outputs to the store and advances the runtime, but only commit updates
// the stats and the execution log.
TEST(RuntimeEngine, PrepareAndCommitPublishOutputsAndLogTheStep) {
  Fixture f;
  PreparedWork p = f.engine->prepare(work(11, 3));
  ASSERT_EQ(p.outputs.size(), 1u);
  EXPECT_TRUE(p.wakeups.empty());
  const EngineOutput& o = p.outputs[0];
  EXPECT_EQ(o.connection, "c.out");
  // No stamp is set on the output.
  EXPECT_FALSE(o.stamp.has_value());
  EXPECT_EQ(o.provenance, "engine:alpha:fake-runtime");
  EXPECT_EQ(o.replayId, "orchestration");
  // The output payload is owned by the engine's epoch 5, not by the epoch of any input.
  EXPECT_EQ(o.payload.ownerEpoch, 5u);
  EXPECT_EQ(o.payload.descriptor.schema, "Vector/1");
  EXPECT_EQ(o.payload.descriptor.shape, (std::vector<std::uint64_t>{2}));
  // No inputs yet, one advance: "sum" reads 1 in each element.
  EXPECT_EQ(loadFloats(f.store, o.payload), (std::vector<float>{1.0f, 1.0f}));
  // The runtime was advanced once, to the runtime time mapped from model time 3.
  EXPECT_EQ(f.calls.advanceTimes, (std::vector<std::int64_t>{3}));
  EXPECT_TRUE(f.engine->executionLog().empty());

  f.engine->commit(11);
  EXPECT_FALSE(f.engine->prepared());
  EXPECT_TRUE(f.store.validate(o.payload));  // now owned by its message
  // The counters read: last model time 3, one execution, no input messages, one output. The
  // snapshot header lists the same counters in this order.
  EXPECT_EQ(f.engine->stats(), (EngineStats{3, 1, 0, 1}));
  ExecutionRecord expected;
  expected.token = 11;
  expected.modelTime = 3;
  expected.outputContentHashes = {o.payload.contentHash};
  EXPECT_EQ(f.engine->executionLog(), std::vector<ExecutionRecord>{expected});
}

// abort has to undo everything prepare did: runtime state, stats and output payloads. Committed
// history from earlier work must survive.
TEST(RuntimeEngine, AbortRestoresRuntimeStatsAndReleasesOutputs) {
  Fixture f;
  f.engine->prepare(work(1, 1));
  f.engine->commit(1);
  // Taken after one committed step, so the abort below must return the runtime to this state and
  // not to a fresh one.
  const Bytes before = f.runtime->snapshot();
  const EngineStats statsBefore = f.engine->stats();

  const PayloadHandle input = storeFloats(f.store, {2.0f, 5.0f}, 9);
  WorkItem w = work(2, 4);
  w.kind = 1;
  w.envelope = delivery(input);
  PreparedWork p = f.engine->prepare(w);
  // The delivery is injected into runtime channel "a" during prepare, before any commit.
  EXPECT_EQ(f.runtime->channel("a"), (std::vector<float>{2.0f, 5.0f}));

  f.engine->commit(99);  // wrong token: nothing happens
  EXPECT_TRUE(f.engine->prepared());
  // Like commit, abort ignores a token that does not match the prepared work.
  f.engine->abort(98);
  EXPECT_TRUE(f.engine->prepared());

  f.engine->abort(2);
  EXPECT_FALSE(f.engine->prepared());
  // The runtime image, the stats and the output slot all return to their state after the first
  // commit. The log still holds only that first record.
  EXPECT_EQ(f.runtime->snapshot(), before);
  EXPECT_EQ(f.engine->stats(), statsBefore);
  EXPECT_FALSE(f.store.validate(p.outputs[0].payload));
  EXPECT_EQ(f.engine->executionLog().size(), 1u);
}

// A delivery whose batch was refused is aborted and put back; running it again
// must find its payload and commit.
TEST(RuntimeEngine, RefusedDeliveryRunsAgainAndConsumesItsInputOnlyAtCommit) {
  // The same delivery is prepared under token 1, aborted, and then prepared again under token 2.
  // This is the path of a delivery whose batch was refused.
  Fixture f;
  const PayloadHandle input = storeFloats(f.store, {2.0f, 5.0f}, 9);
  WorkItem w = work(0, 4);
  w.kind = 1;
  w.key = "c.in";
  w.envelope = delivery(input);

  w.token = 1;
  f.engine->prepare(w);
  EXPECT_TRUE(f.store.validate(input));  // not consumed before the commit
  f.engine->abort(1);
  EXPECT_TRUE(f.store.validate(input));
  // The abort took the injected values back out of channel "a".
  EXPECT_EQ(f.runtime->channel("a"), (std::vector<float>{0.0f, 0.0f}));

  w.token = 2;
  PreparedWork p = f.engine->prepare(w);
  EXPECT_TRUE(f.store.validate(input));
  f.engine->commit(2);
  // The input payload is released only when the delivery commits.
  EXPECT_FALSE(f.store.validate(input));
  EXPECT_EQ(f.runtime->channel("a"), (std::vector<float>{2.0f, 5.0f}));
  // 2 + 1 advance, 5 + 1 advance (the aborted advance was rolled back).
  EXPECT_EQ(loadFloats(f.store, p.outputs[0].payload), (std::vector<float>{3.0f, 6.0f}));
  // Last time 4, one execution, one input message, one output. The aborted attempt counts in none
  // of these.
  EXPECT_EQ(f.engine->stats(), (EngineStats{4, 1, 1, 1}));
  const auto log = f.engine->executionLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].token, 2u);
  EXPECT_EQ(log[0].inputMessage, (MessageId{7, 3}));
  EXPECT_EQ(log[0].hasInputMessage, 1);
  EXPECT_EQ(log[0].inputContentHash, input.contentHash);
}

// Each row fails prepare for a different reason with grid 2. After the failure, nothing may be
// injected, no work may stay prepared, stats and runtime must be unchanged, and only the input
// payload may occupy the store.
TEST(RuntimeEngine, FailedPrepareChangesNothing) {
  struct Row {
    const char* name;
    std::vector<float> payload;  // empty: external work
    std::string port;
    std::int64_t time;
    const char* message;
  };
  const Row rows[] = {
      {"byte count", {1.0f, 2.0f, 3.0f}, "in", 2, "runtime input byte count mismatch"},
      {"unmapped input", {1.0f, 2.0f}, "other", 2, "message targets unmapped runtime input"},
      {"non-float input", {1.0f, 2.0f}, "ints", 2, "runtime-neutral input requires Float32"},
      {"off grid", {}, "", 3, "model time is off the declared runtime clock grid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RuntimeMapping m = alphaMapping();
    // With grid 2, the row times 2 are on the grid and time 3 is not, so only the "off grid" row
    // fails on time.
    m.grid = 2;
    Fixture f(m);
    const Bytes before = f.runtime->snapshot();
    WorkItem w = work(1, row.time);
    std::optional<PayloadHandle> input;
    if (!row.payload.empty()) {
      input = storeFloats(f.store, row.payload, 9);
      w.kind = 1;
      w.envelope = delivery(*input, row.port);
    }
    expectThrow<std::invalid_argument>([&] { f.engine->prepare(w); }, row.message);
    EXPECT_EQ(f.calls.injects, 0);
    EXPECT_FALSE(f.engine->prepared());
    EXPECT_EQ(f.engine->stats(), EngineStats{});
    EXPECT_EQ(f.runtime->snapshot(), before);
    if (input) {
      EXPECT_TRUE(f.store.validate(*input));
    }
    // Only the input payload (if any) occupies the store.
    EXPECT_EQ(f.store.slotCount(), input ? 1u : 0u);
    // Token 2 at time 4 is on the grid, so this prepare succeeds and shows that the failure left
    // no stale state behind.
    f.engine->prepare(work(2, 4));  // the engine is usable again
  }

  // An output that reaches the store before a later output fails is released.
  RuntimeMapping m = alphaMapping();
  // "out" is written to the store first; "wide" is Float64 and fails afterwards. The slot already
  // taken for "out" must not stay sealed.
  m.outputs.push_back({"wide", "sum", "c.wide"});
  Fixture f(m);
  expectThrow<std::invalid_argument>([&] { f.engine->prepare(work(1, 1)); },
                                     "runtime-neutral output requires Float32");
  ASSERT_EQ(f.store.slotCount(), 1u);
  EXPECT_NE(f.store.slot(1).state, SlotState::Sealed);
  EXPECT_EQ(f.engine->stats(), EngineStats{});

  RuntimeMapping badRegion = alphaMapping();
  // The runtime itself rejects the region name. Its error passes through unchanged, and the
  // runtime's advance count reads zero afterwards.
  badRegion.outputs[0].region = "nowhere";
  Fixture g(badRegion);
  expectThrow<std::invalid_argument>([&] { g.engine->prepare(work(1, 1)); },
                                     "fake runtime unknown region");
  EXPECT_EQ(g.runtime->progress().advances, 0u);
}

// The engine image is a 40-byte header followed by the runtime's own snapshot. The header holds
// the magic, then the last model time and three counters.
TEST(RuntimeEngine, SnapshotIsHeaderThenRuntimeAndRoundTrips) {
  Fixture fresh;
  Bytes expected;
  appendText(expected, "NORTENG1");
  // 8 bytes of magic, plus four 8-byte fields, make 40 bytes. A fresh engine has all four fields
  // at zero.
  expected.resize(40, 0);
  appendBytes(expected, fresh.runtime->snapshot());
  EXPECT_EQ(fresh.engine->snapshot(), expected);

  Fixture f;
  f.engine->prepare(work(1, 2));
  f.engine->commit(1);
  const PayloadHandle input = storeFloats(f.store, {1.5f, -2.0f}, 9);
  WorkItem w = work(2, 6);
  w.kind = 1;
  w.envelope = delivery(input);
  f.engine->prepare(w);
  // An image taken while work is prepared would include uncommitted runtime changes, so snapshot
  // refuses it.
  expectThrow<std::logic_error>([&] { f.engine->snapshot(); },
                                "cannot snapshot prepared runtime work");
  f.engine->commit(2);
  const Bytes image = f.engine->snapshot();
  ByteReader r(image);
  ASSERT_TRUE(r.expectText("NORTENG1"));
  std::int64_t lastTime = 0;
  std::uint64_t executions = 0, inputs = 0, outputs = 0;
  r.readI64(lastTime);
  r.readU64(executions);
  r.readU64(inputs);
  r.readU64(outputs);
  // After the commits at times 2 and 6: last time 6, two executions, one input message (the
  // delivery), and two outputs.
  EXPECT_EQ(lastTime, 6);
  EXPECT_EQ(executions, 2u);
  EXPECT_EQ(inputs, 1u);
  EXPECT_EQ(outputs, 2u);

  Fixture g;
  // The image was taken from f, and g was started separately. After restore, g must match f in
  // stats and runtime state, and both must then produce identical outputs at time 8.
  g.engine->restore(image);
  EXPECT_EQ(g.engine->stats(), f.engine->stats());
  EXPECT_EQ(g.runtime->snapshot(), f.runtime->snapshot());
  EXPECT_TRUE(g.engine->executionLog().empty());  // the log is not part of the image
  const auto pf = f.engine->prepare(work(3, 8));
  const auto pg = g.engine->prepare(work(3, 8));
  EXPECT_EQ(loadFloats(f.store, pf.outputs[0].payload), loadFloats(g.store, pg.outputs[0].payload));
}

// Every malformed image is rejected, and the engine's own snapshot must read the same before and
// after the attempt.
TEST(RuntimeEngine, RestoreFaultsChangeNothing) {
  Fixture source;
  source.engine->prepare(work(1, 2));
  source.engine->commit(1);
  const Bytes good = source.engine->snapshot();

  Bytes badMagic = good;
  // Changes the last character of the 8-byte magic.
  badMagic[7] = '2';
  Bytes negative = good;
  negative[15] = 0x80;  // top byte of lastTime
  Bytes runtimeGarbage = good;
  runtimeGarbage.push_back(0);  // the fake runtime rejects trailing bytes
  // One byte short of the 40-byte header.
  const Bytes shortImage(good.begin(), good.begin() + 39);

  struct Row {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  const Row rows[] = {
      {"short", shortImage, "invalid runtime engine snapshot"},
      {"magic", badMagic, "runtime engine snapshot magic mismatch"},
      {"negative time", negative, "runtime engine snapshot time overflow"},
      {"runtime rejects", runtimeGarbage, "fake runtime bad snapshot"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.engine->prepare(work(1, 5));
    f.engine->commit(1);
    const Bytes before = f.engine->snapshot();
    expectThrow<std::invalid_argument>([&] { f.engine->restore(row.bytes); }, row.message);
    EXPECT_EQ(f.engine->snapshot(), before);
  }

  // A runtime that fails the restore (and scrambles itself) is repaired.
  Fixture f;
  f.engine->prepare(work(1, 5));
  f.engine->commit(1);
  const Bytes before = f.engine->snapshot();
  // The next runtime restore fails. The engine must still come back to its earlier image, as the
  // check below shows.
  f.runtime->rejectRestores(1);
  expectThrow<std::runtime_error>([&] { f.engine->restore(good); }, "fake runtime rejected snapshot");
  EXPECT_EQ(f.engine->snapshot(), before);

  f.engine->prepare(work(2, 6));
  // While work is prepared, restore refuses even a valid image, with the invalid-snapshot message.
  expectThrow<std::invalid_argument>([&] { f.engine->restore(good); },
                                     "invalid runtime engine snapshot");
}

// stop releases prepared outputs but neither commits the input nor rewinds the runtime. A later
// commit of the old token finds nothing to commit.
TEST(RuntimeEngine, StopDropsPreparedWorkWithoutRollback) {
  Fixture f;
  const PayloadHandle input = storeFloats(f.store, {1.0f, 1.0f}, 9);
  WorkItem w = work(1, 2);
  w.kind = 1;
  w.envelope = delivery(input);
  PreparedWork p = f.engine->prepare(w);
  f.engine->stop();
  EXPECT_FALSE(f.store.validate(p.outputs[0].payload));
  EXPECT_TRUE(f.store.validate(input));  // never committed
  EXPECT_EQ(f.runtime->progress().advances, 1u);  // not rolled back
  f.engine->commit(1);  // nothing prepared any more
  EXPECT_TRUE(f.engine->executionLog().empty());
  // After stop, the engine can start again under a new epoch.
  f.engine->start(8);
  EXPECT_EQ(f.engine->epoch(), 8u);
}
