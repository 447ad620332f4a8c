/*
 * Tests SerialLogicalScheduler by building small systems, scheduling work items and calling
 * runUntil, then checking the transition records, trace events, engine logs, bus contents and
 * store slot states that result. The Scripted harness wires a three-engine chain p → q → r from a
 * TensorStore, a SerialMessageBus, one ScriptedEngine per engine, optional adapters, a
 * TraceRecorder and the scheduler. Each test installs the engine scripts it needs before running.
 * The toy system goes through the registry and real engine bridge twice, once with a reversed
 * spec, and both runs must agree field by field. Other tests cover constructor and schedule
 * checks, zero-time livelock detection, backpressure, adapters and trace failures.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Core/Common/Hash.h"
#include "Core/Orchestration/LogicalScheduler.h"
#include "Core/Orchestration/OrchestrationIr.h"
#include "Core/Orchestration/SerialMessageBus.h"
#include "Core/Orchestration/TensorStore.h"
#include "FakeEngines.h"
#include "ToySystem.h"
#include "tests/Support/ExpectThrow.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Orchestration;
using namespace orchestration_test;
using test_support::expectThrow;

namespace {

// The same manifest hash is given to the recorder and to the scheduler; the trace-failure test
// builds a recorder with this value plus one to get a mismatch.
constexpr std::uint64_t kManifestHash = 77;

// Builds an expected record in field order: number, model time, engine, kind, key, sequence,
// status, published ids, reason. In these tests kind 0 is external work, 1 a message delivery and
// 2 a wake-up. Status 0 is a commit, 1 a check-failure abort and 2 an exception.
TransitionRecord rec(std::uint64_t number, std::int64_t t, const std::string& engine,
                     std::uint8_t kind, const std::string& key, std::uint64_t sequence,
                     std::uint8_t status, std::vector<MessageId> published = {},
                     const std::string& reason = "") {
  return TransitionRecord{number, t, engine, kind, key, sequence, status, std::move(published),
                          reason};
}

// Slots are numbered from 1 through slotCount inclusive. A sealed slot left after a run means some
// payload was neither consumed nor released.
bool anySealed(const TensorStore& store) {
  for (std::uint64_t i = 1; i <= store.slotCount(); ++i) {
    if (store.slot(i).state == SlotState::Sealed) return true;
  }
  return false;
}

// ---- The toy system through the registry and the real engine bridge ----

struct ToyRun {
  // Holds everything the determinism test compares between the normal and the reversed toy run.
  std::vector<TransitionRecord> records;
  std::vector<TraceEvent> events;
  std::vector<ExecutionRecord> sinkLog;
  std::uint64_t count = 0;
  bool sealedLeft = true;
};

// The reversed flag only changes how toySystem builds the spec. Every run starts from a single
// external "kick" for src at time 0 and runs to time 9.
ToyRun runToy(bool reversed) {
  WiredSystem toy(toySystem(reversed), registerToyFactories, "toy-store", 16, 64);
  toy.scheduler.schedule(external("src", 0, "kick"));
  ToyRun out;
  // runUntil returns how many transitions it ran in this call.
  out.count = toy.scheduler.runUntil(9);
  out.records = toy.scheduler.transitions();
  out.events = toy.trace.events();
  out.sinkLog = toy.running.engine("sink").executionLog();
  out.sealedLeft = anySealed(toy.store);
  return out;
}

// Sizes are asserted first so the indexing below stays in range. Only the listed fields are
// compared, so fields such as systemHash and engineEpoch may differ between the runs.
void expectSameEvents(const std::vector<TraceEvent>& a, const std::vector<TraceEvent>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Labels any failure with the index of the differing event.
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i].eventKind, b[i].eventKind);
    EXPECT_EQ(a[i].messageId, b[i].messageId);
    EXPECT_EQ(a[i].causes, b[i].causes);
    EXPECT_EQ(a[i].causeKey, b[i].causeKey);
    EXPECT_EQ(a[i].engine, b[i].engine);
    EXPECT_EQ(a[i].adapter, b[i].adapter);
    EXPECT_EQ(a[i].transition, b[i].transition);
    EXPECT_EQ(a[i].modelTime, b[i].modelTime);
    // Payloads are compared by content hash, since store handles are not part of the comparison.
    EXPECT_EQ(a[i].payload.contentHash, b[i].payload.contentHash);
    EXPECT_EQ(a[i].manifestHash, b[i].manifestHash);
  }
}

// ---- Scripted systems ----

// p.out --(p.q, delay 5)--> q.in ; q.out --(q.r, delay 0)--> r.in, all class 4.
SystemSpec scriptedSystem() {
  SystemSpec s;
  s.id = "scripted";
  s.engines = {engine("p", EngineClass::Controller, {port("out", 1)}),
               engine("q", EngineClass::Controller, {port("in", 0), port("out", 1)}),
               engine("r", EngineClass::Controller, {port("in", 0)})};
  s.connections = {connection("p.q", "p", "out", "q", "in", 5),
                   connection("q.r", "q", "out", "r", "in", 0)};
  return s;
}

// Members are destroyed in reverse order of declaration, so the scheduler goes before the trace,
// adapters, engines, bus and store it holds pointers to. The store is declared first because the
// bus and engines are built with its address.
struct Scripted {
  SystemSpec system;
  TensorStore store{"store", 1 << 20, 1};
  std::unique_ptr<SerialMessageBus> bus;
  std::map<std::string, std::unique_ptr<ScriptedEngine>> engines;
  std::vector<std::unique_ptr<IAdapter>> adapterObjects;
  std::unique_ptr<TraceRecorder> trace;
  std::unique_ptr<SerialLogicalScheduler> scheduler;

  // The adapters must match system.adapters one for one and in the same order, because object i is
  // bound under system.adapters[i].id.
  explicit Scripted(SystemSpec s = scriptedSystem(), std::uint64_t zeroTimeLimit = 16,
                    std::vector<std::unique_ptr<IAdapter>> adapters = {})
      : system(std::move(s)), adapterObjects(std::move(adapters)) {
    bus = std::make_unique<SerialMessageBus>(system, &store);
    std::map<std::string, EngineBinding> bindings;
    // Engine epochs count up from 1 in declaration order, so p is 1, q is 2 and r is 3. epochOf
    // repeats this numbering.
    std::uint64_t epoch = 1;
    for (const EngineSpec& e : system.engines) {
      engines[e.id] = std::make_unique<ScriptedEngine>(e, EngineDescriptor{}, &store);
      bindings[e.id] = {epoch++, engines[e.id].get()};
    }
    std::map<std::string, AdapterBinding> adapterBindings;
    for (std::size_t i = 0; i < adapterObjects.size(); ++i) {
      // Adapters get epochs 100, 101, … so they stay apart from the engine epochs. Each one is
      // started with its epoch before it is bound.
      adapterObjects[i]->start(100 + i);
      adapterBindings[system.adapters[i].id] = {100 + i, adapterObjects[i].get()};
    }
    // The replay id "orchestration" reappears in every event's replayId. In the trace-failure test
    // a recorder built with 1 as the first argument keeps only one event.
    trace = std::make_unique<TraceRecorder>(64, TraceRecorder::kDrop, hashSystemSpec(system),
                                            kManifestHash, "orchestration");
    scheduler = std::make_unique<SerialLogicalScheduler>(system, bus.get(), bindings,
                                                         zeroTimeLimit, adapterBindings, &store,
                                                         trace.get(), kManifestHash);
  }

  // Returns 0 for an id the system does not declare.
  std::uint64_t epochOf(const std::string& id) const {
    std::uint64_t epoch = 1;
    for (const EngineSpec& e : system.engines) {
      if (e.id == id) return epoch;
      ++epoch;
    }
    return 0;
  }

  // Builds an output the way an engine would. Its payload is stored under the epoch of the engine
  // named here, not the connection's source, which the foreign-connection row relies on. Each call
  // adds a new payload to the store, so the abort tests can check afterwards that it was released.
  EngineOutput emit(const std::string& connection, const std::string& engine,
                    std::vector<float> values = {1, 2}, const std::string& schema = "Vector/1") {
    EngineOutput o;
    o.connection = connection;
    o.provenance = "engine:" + engine;
    o.replayId = "orchestration";
    o.payload = storeFloats(store, values, epochOf(engine), schema);
    return o;
  }

  // Uses at(), so an undeclared id throws std::out_of_range rather than inserting a null engine.
  ScriptedEngine& operator[](const std::string& id) { return *engines.at(id); }
};

}  // namespace

TEST(SerialLogicalScheduler, ToySystemRunsDeterministically) {
  const ToyRun run = runToy(false);
  // Epochs: engines by id (mid 1, sink 2, src 3), then the adapter (4).
  // src's "sum" [1, 1] is doubled to [2, 2] for mid; mid sends [3, 3] one
  // time unit later to sink.
  EXPECT_EQ(run.count, 3u);
  // In these expectations a MessageId's first field equals the publishing engine's epoch and its
  // second counts that engine's messages from 0. src's message {3, 0} keeps src's epoch even
  // though the adapter converted it. The sink's delivery lands at time 1 through the connection
  // delay.
  EXPECT_EQ(run.records, (std::vector<TransitionRecord>{
                             rec(0, 0, "src", 0, "kick", 0, 0, {MessageId{3, 0}}),
                             rec(1, 0, "mid", 1, "src.mid", 0, 0, {MessageId{1, 0}}),
                             rec(2, 1, "sink", 1, "mid.sink", 0, 0),
                         }));
  // The expected sink input is [3, 3] written as two F32 values. Its hash64 is what the sink log
  // and the trace must show as the content hash.
  Bytes threes;
  appendF32(threes, 3.0f);
  appendF32(threes, 3.0f);
  ASSERT_EQ(run.sinkLog.size(), 1u);
  EXPECT_EQ(run.sinkLog[0].inputMessage, (MessageId{1, 0}));
  EXPECT_EQ(run.sinkLog[0].inputContentHash, hash64(threes));
  // Every payload was consumed: the engine output by the adapter, the rest at commit.
  EXPECT_FALSE(run.sealedLeft);

  // Three events: src's external kick (kind 0, no message id), the adapter's conversion (kind 3)
  // and mid's forward.
  ASSERT_EQ(run.events.size(), 3u);
  const TraceEvent& kick = run.events[0];
  EXPECT_EQ(kick.eventKind, 0);
  EXPECT_EQ(kick.hasMessageId, 0);
  EXPECT_EQ(kick.causeKey, "kick");
  EXPECT_EQ(kick.engine, "src");
  EXPECT_EQ(kick.engineEpoch, 3u);
  EXPECT_EQ(kick.replayId, "orchestration");
  EXPECT_EQ(kick.engineImplementation, "fake-src");
  EXPECT_EQ(kick.mode, "deterministic-serial");
  EXPECT_EQ(kick.transport, "in-process");
  EXPECT_EQ(kick.systemHash, hashSystemSpec(toySystem()));
  const TraceEvent& doubled = run.events[1];
  EXPECT_EQ(doubled.eventKind, 3);
  EXPECT_EQ(doubled.messageId, (MessageId{3, 0}));
  // The conversion inherits the cause key of the transition that sent the original output.
  EXPECT_EQ(doubled.causeKey, "kick");
  EXPECT_EQ(doubled.adapter, std::optional<std::string>("double"));
  EXPECT_EQ(doubled.adapterWeightHash, adapterWeightHash(doubleParameters()));
  EXPECT_EQ(doubled.transition, 0u);
  EXPECT_EQ(doubled.payload.descriptor.shape, (std::vector<std::uint64_t>{2}));
  const TraceEvent& forwarded = run.events[2];
  EXPECT_EQ(forwarded.messageId, (MessageId{1, 0}));
  EXPECT_EQ(forwarded.causes, (std::vector<MessageId>{{3, 0}}));
  // mid's transition was caused by a message, so the cause is listed in causes and causeKey stays
  // empty.
  EXPECT_EQ(forwarded.causeKey, "");
  EXPECT_EQ(forwarded.engine, "mid");
  EXPECT_EQ(forwarded.transition, 1u);
  EXPECT_EQ(forwarded.modelTime, 0);  // send time, before the connection delay
  EXPECT_FALSE(forwarded.adapter.has_value());
  EXPECT_EQ(forwarded.payload.contentHash, hash64(threes));

  // Building the spec the other way round must not change records, sink log or traced events.
  const ToyRun again = runToy(true);
  EXPECT_EQ(again.records, run.records);
  EXPECT_EQ(again.sinkLog, run.sinkLog);
  expectSameEvents(again.events, run.events);
}

// Each row mutates a fresh copy of a valid setup, and the scheduler constructor alone must throw
// the row's message. An epoch of 0 and a null engine are both reported as a missing binding.
TEST(SerialLogicalScheduler, ConstructorChecksBindings) {
  const SystemSpec system = scriptedSystem();
  TensorStore store("s", 1024, 1);
  SerialMessageBus bus(system, &store);
  // These engines are built without a store, and the scheduler never runs here.
  ScriptedEngine p(system.engines[0], {}), q(system.engines[1], {}), r(system.engines[2], {});
  const std::map<std::string, EngineBinding> good = {{"p", {1, &p}}, {"q", {2, &q}}, {"r", {3, &r}}};
  using Mutate = std::function<void(SystemSpec&, std::map<std::string, EngineBinding>&,
                                    std::uint64_t&, TensorStore*&)>;
  struct Row {
    const char* name;
    Mutate mutate;
    const char* message;
  };
  // An adapter object for id "ad". Below it is bound while the system does not declare it, and
  // again with a null store.
  SchemaAdapter adapter(
      [] {
        AdapterSpec a;
        a.id = "ad";
        a.input = port("i", 0);
        a.output = port("o", 1);
        a.configHash = "c";
        return a;
      }(),
      {});
  const Row rows[] = {
      {"invalid", [](SystemSpec& s, auto&, auto&, auto&) { s.id = "bad id"; },
       "system.id: invalid or empty system identity"},
      {"limit", [](SystemSpec&, auto&, std::uint64_t& limit, auto&) { limit = 0; },
       "zero-time transition limit must be positive"},
      {"missing", [](SystemSpec&, auto& b, auto&, auto&) { b.erase("q"); },
       "missing live engine binding: q"},
      {"epoch zero", [](SystemSpec&, auto& b, auto&, auto&) { b["r"].engineEpoch = 0; },
       "missing live engine binding: r"},
      {"null", [](SystemSpec&, auto& b, auto&, auto&) { b["p"].engine = nullptr; },
       "missing live engine binding: p"},
      {"undeclared", [&](SystemSpec&, auto& b, auto&, auto&) { b["z"] = {9, &p}; },
       "scheduler bindings contain undeclared engine"},
  };
  // The spec, bindings, limit 4 and store pointer are copied per row, so one row's mutation never
  // leaks into the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SystemSpec s = system;
    auto bindings = good;
    std::uint64_t limit = 4;
    TensorStore* storePtr = &store;
    row.mutate(s, bindings, limit, storePtr);
    // The temporary is built inside the lambda, so only construction is checked.
    expectThrow<std::invalid_argument>(
        [&] { SerialLogicalScheduler(s, &bus, bindings, limit, {}, storePtr, nullptr, 1); },
        row.message);
  }
  // The spec declares "ad" but no adapter binding is passed. The next check passes the binding
  // without the declaration, and the last passes both with a null store.
  SystemSpec withAdapter = system;
  AdapterSpec spec;
  spec.id = "ad";
  spec.input = port("i", 0);
  spec.output = port("o", 1);
  spec.configHash = "c";
  withAdapter.adapters = {spec};
  expectThrow<std::invalid_argument>(
      [&] { SerialLogicalScheduler(withAdapter, &bus, good, 4, {}, &store, nullptr, 1); },
      "missing live adapter binding: ad");
  expectThrow<std::invalid_argument>(
      [&] {
        SerialLogicalScheduler(system, &bus, good, 4, {{"ad", {5, &adapter}}}, &store, nullptr, 1);
      },
      "scheduler bindings contain undeclared adapter");
  expectThrow<std::invalid_argument>(
      [&] {
        SerialLogicalScheduler(withAdapter, &bus, good, 4, {{"ad", {5, &adapter}}}, nullptr,
                               nullptr, 1);
      },
      "adapter execution requires tensor store");
}

TEST(SerialLogicalScheduler, ScheduleChecksWorkBeforeQueueingIt) {
  Scripted s;
  // The external helper leaves engineEpoch at 0, which the scheduler replaces with the binding's
  // epoch. After this run, now is 3, so time 2 counts as causal past.
  s.scheduler->schedule(external("q", 3));
  EXPECT_EQ(s.scheduler->runUntil(3), 1u);
  EXPECT_EQ(s["q"].prepared[0].engineEpoch, 2u);  // epoch 0 became the binding's
  expectThrow<std::invalid_argument>([&] { s.scheduler->schedule(external("q", 2)); },
                                     "work cannot be scheduled into causal past");
  expectThrow<std::invalid_argument>([&] { s.scheduler->schedule(external("zz", 4)); },
                                     "work targets unknown engine: zz");
  // q is bound at epoch 2, so an explicit epoch of 7 is stale.
  WorkItem stale = external("q", 4);
  stale.engineEpoch = 7;
  expectThrow<std::invalid_argument>([&] { s.scheduler->schedule(stale); },
                                     "work targets stale engine epoch: q");
  // External work carrying an envelope is rejected; only message deliveries may carry one.
  WorkItem enveloped = external("q", 4);
  enveloped.envelope = Message{};
  expectThrow<std::invalid_argument>([&] { s.scheduler->schedule(enveloped); },
                                     "only message work may carry an envelope");
  // The same engine, time and key a second time is a duplicate. The rejected call leaves the queue
  // with just one item.
  s.scheduler->schedule(external("q", 4));
  expectThrow<std::invalid_argument>([&] { s.scheduler->schedule(external("q", 4)); },
                                     "duplicate canonical work identity");
  EXPECT_EQ(s.scheduler->queuedWork(), 1u);
  // Running to time 2 while now is 3 is refused.
  expectThrow<std::invalid_argument>([&] { s.scheduler->runUntil(2); },
                                     "scheduler cannot run backwards");
}

// p's output on p.q (delay 5) reaches q at time 5, the same time as q's "ext" work. runUntil(9)
// runs p, then "ext", then the delivery, and stops before "late" at 10.
TEST(SerialLogicalScheduler, MessagesAreAdmittedBeforeWorkOfTheirTime) {
  Scripted s;
  s["p"].script = [&](const WorkItem&) {
    PreparedWork p;
    p.outputs.push_back(s.emit("p.q", "p"));
    return p;
  };
  s.scheduler->schedule(external("p", 0));
  s.scheduler->schedule(external("q", 5, "ext"));
  s.scheduler->schedule(external("q", 10, "late"));

  EXPECT_EQ(s.scheduler->runUntil(9), 3u);
  // now is the time of the last transition run (5), not the runUntil bound of 9.
  EXPECT_EQ(s.scheduler->now(), 5);
  EXPECT_EQ(s.scheduler->transitions(),
            (std::vector<TransitionRecord>{
                rec(0, 0, "p", 0, "go", 0, 0, {MessageId{1, 0}}),
                // The message became visible at 5; external work (kind 0) still goes first.
                rec(1, 5, "q", 0, "ext", 0, 0),
                rec(2, 5, "q", 1, "p.q", 0, 0),
            }));
  ASSERT_EQ(s["q"].prepared.size(), 2u);
  ASSERT_TRUE(s["q"].prepared[1].envelope.has_value());
  EXPECT_EQ(s["q"].prepared[1].envelope->id, (MessageId{1, 0}));
  // The token passed to prepare equals the transition number, here 2.
  EXPECT_EQ(s["q"].prepared[1].token, 2u);

  // Nothing until the work at 10: no transition, time stays.
  EXPECT_EQ(s.scheduler->runUntil(9), 0u);
  EXPECT_EQ(s.scheduler->now(), 5);
  EXPECT_EQ(s.scheduler->runUntil(10), 1u);
}

// With limit 2, "ext" and "k1" commit and the third transition at time 3 raises the livelock
// error. The error counts that third attempt and lists all three keys.
TEST(SerialLogicalScheduler, ZeroTimeGuardStopsALivelockWithItsCausalTail) {
  // Each transition asks for another wake-up at the same time, keyed k1, k2, ...
  const auto looping = [](Scripted& s) {
    s["r"].script = [](const WorkItem& w) {
      PreparedWork p;
      p.wakeups.push_back({w.modelTime, w.sequence + 1, "k" + std::to_string(w.sequence + 1)});
      return p;
    };
  };
  {
    Scripted s(scriptedSystem(), 2);
    // The script asks for a wake-up at the same model time with sequence + 1, so the queue never
    // advances time on its own.
    looping(s);
    s.scheduler->schedule(external("r", 3, "ext"));
    expectThrow<std::runtime_error>(
        [&] { s.scheduler->runUntil(5); },
        "zero-time livelock at 3 after 3 transitions; causal tail: r/ext r/k1 r/k2");
    // The failing transition's wake-up for k3 was never queued, so the queue ends empty.
    EXPECT_EQ(s.scheduler->transitions().size(), 2u);  // the third left no record
    EXPECT_EQ(s.scheduler->queuedWork(), 0u);
  }
  {
    // With limit 9 the tenth transition fails. The message lists only the last eight keys, k2
    // through k9.
    Scripted s(scriptedSystem(), 9);
    looping(s);
    s.scheduler->schedule(external("r", 4, "ext"));
    expectThrow<std::runtime_error>(
        [&] { s.scheduler->runUntil(5); },
        "zero-time livelock at 4 after 10 transitions; causal tail: "
        "r/k2 r/k3 r/k4 r/k5 r/k6 r/k7 r/k8 r/k9");
  }
}

// r wakes itself 3 units later while its time is below 6, so it runs at 0, 3 and 6 and stops. Each
// wake-up's sequence comes from the script's w.sequence + 1.
TEST(SerialLogicalScheduler, WakeupsRunInTimeOrderAndAreTraced) {
  Scripted s;
  s["r"].script = [](const WorkItem& w) {
    PreparedWork p;
    if (w.modelTime < 6) p.wakeups.push_back({w.modelTime + 3, w.sequence + 1, "tick"});
    return p;
  };
  s.scheduler->schedule(external("r", 0, "start"));
  EXPECT_EQ(s.scheduler->runUntil(20), 3u);
  EXPECT_EQ(s.scheduler->transitions(), (std::vector<TransitionRecord>{
                                             rec(0, 0, "r", 0, "start", 0, 0),
                                             rec(1, 3, "r", 2, "tick", 1, 0),
                                             rec(2, 6, "r", 2, "tick", 2, 0),
                                         }));
  const auto& events = s.trace->events();
  ASSERT_EQ(events.size(), 3u);
  // In the trace, external work is event kind 0 and a wake-up is event kind 1.
  EXPECT_EQ(events[0].eventKind, 0);
  EXPECT_EQ(events[1].eventKind, 1);
  EXPECT_EQ(events[1].causeKey, "tick");
  EXPECT_EQ(events[1].replayId, "orchestration");
  EXPECT_EQ(events[2].modelTime, 6);
  // r is the third declared engine, so its epoch is 3.
  EXPECT_EQ(events[2].engineEpoch, 3u);
}

// Each row makes q's prepare break one rule. q's transition must be recorded as an abort with
// status 1 and the row's reason, while r's work at the same time still commits.
TEST(SerialLogicalScheduler, CheckFailuresAbortTheTransitionAndTheRunGoesOn) {
  struct Row {
    const char* name;
    std::function<PreparedWork(Scripted&, const WorkItem&)> script;
    const char* reason;
  };
  const char* wakeup = "invalid, past or duplicate engine wakeup";
  const Row rows[] = {
      {"foreign connection",
       [](Scripted& s, const WorkItem&) {
         PreparedWork p;
         p.outputs.push_back(s.emit("p.q", "q"));  // p's connection
         return p;
       },
       "engine attempted publish through undeclared/foreign connection"},
      {"undeclared connection",
       [](Scripted& s, const WorkItem&) {
         PreparedWork p;
         p.outputs.push_back(s.emit("nowhere", "q"));
         return p;
       },
       "engine attempted publish through undeclared/foreign connection"},
      {"past wakeup",
       [](Scripted& s, const WorkItem& w) {
         PreparedWork p;
         // A valid output is added next to the past wake-up to show it is discarded along with the
         // rest of the aborted transition.
         p.outputs.push_back(s.emit("q.r", "q"));
         p.wakeups.push_back({w.modelTime - 1, 0, "t"});
         return p;
       },
       wakeup},
      {"repeated wakeup",
       [](Scripted&, const WorkItem& w) {
         PreparedWork p;
         // Two identical wake-ups in one batch are rejected even though neither is queued yet.
         p.wakeups = {{w.modelTime + 1, 0, "t"}, {w.modelTime + 1, 0, "t"}};
         return p;
       },
       wakeup},
      {"queued wakeup",
       [](Scripted&, const WorkItem& w) {
         PreparedWork p;
         p.wakeups = {{w.modelTime + 1, 0, "t"}};  // already queued by the test
         return p;
       },
       wakeup},
      {"bus rejects",
       [](Scripted& s, const WorkItem&) {
         PreparedWork p;
         p.outputs.push_back(s.emit("q.r", "q", {1, 2, 3}));  // wrong shape for q.out
         return p;
       },
       "payload schema/shape/dtype differs from resolved source port"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scripted s;
    s["q"].script = [&](const WorkItem& w) { return row.script(s, w); };
    // q and r both have external work at 2. A wake-up for q at 3 keyed "t" is queued as well, so
    // the "queued wakeup" row collides with it.
    s.scheduler->schedule(external("q", 2));
    s.scheduler->schedule(external("r", 2));
    WorkItem queued = external("q", 3, "t");
    queued.kind = 2;
    s.scheduler->schedule(queued);
    EXPECT_EQ(s.scheduler->runUntil(2), 2u);
    const auto records = s.scheduler->transitions();
    ASSERT_EQ(records.size(), 2u);
    // External work gets the key "go" by default. q's transition is number 0 and is aborted with
    // status 1.
    EXPECT_EQ(records[0], rec(0, 2, "q", 0, "go", 0, 1, {}, row.reason));
    EXPECT_EQ(records[1].status, 0);  // the run went on
    // abort receives the transition number, and commit is never called.
    EXPECT_EQ(s["q"].aborts, (std::vector<std::uint64_t>{0}));
    EXPECT_TRUE(s["q"].commits.empty());
    // Nothing from the aborted batch reached the bus.
    EXPECT_EQ(s.bus->pendingCount(), 0u);
    EXPECT_FALSE(anySealed(s.store));  // the aborted engine released its outputs
    EXPECT_EQ(s.trace->events().size(), 1u);  // only r's committed transition
  }
}

// An exception from prepare is recorded with status 2 and its message as the reason, the
// transition is aborted, and runUntil rethrows the same exception type.
TEST(SerialLogicalScheduler, ExceptionsAreRecordedAndStopTheRun) {
  Scripted s;
  s["q"].script = [](const WorkItem&) -> PreparedWork {
    throw std::out_of_range("engine blew up");
  };
  s.scheduler->schedule(external("q", 1));
  s.scheduler->schedule(external("r", 1));
  expectThrow<std::out_of_range>([&] { s.scheduler->runUntil(4); }, "engine blew up");
  EXPECT_EQ(s.scheduler->transitions(),
            std::vector<TransitionRecord>{rec(0, 1, "q", 0, "go", 0, 2, {}, "engine blew up")});
  EXPECT_EQ(s["q"].aborts, (std::vector<std::uint64_t>{0}));
  // Only q's failed item left the queue. The next runUntil runs r's item normally.
  EXPECT_EQ(s.scheduler->queuedWork(), 1u);  // q's work is gone, r's waits
  EXPECT_EQ(s.scheduler->runUntil(4), 1u);
}

// A refused batch puts the delivery back; with the payload consumed only at
// commit, the same delivery later commits instead of failing on a stale handle.
TEST(SerialLogicalScheduler, RefusedBatchIsBackpressureAndTheDeliveryRunsAgain) {
  // a feeds b with no delay, and b feeds c with delay 1. Per the test's comment, b's first message
  // fills b.c.
  SystemSpec system;
  system.id = "pressure";
  system.engines = {engine("a", EngineClass::Sync, {port("out", 1)}),
                    engine("b", EngineClass::Sync, {port("in", 0), port("out", 1)}),
                    engine("c", EngineClass::Sync, {port("in", 0)})};
  system.connections = {connection("a.b", "a", "out", "b", "in", 0),
                        connection("b.c", "b", "out", "c", "in", 1, 1)};
  // Each mapping ties ports to the FakeRuntime: an output port is read from its "sum" region and
  // published on the named connection, and an input port is injected into the runtime's "a"
  // channel.
  RuntimeMapping a;
  a.outputs = {{"out", "sum", "a.b"}};
  RuntimeMapping b;
  b.inputs = {{"in", "a"}};
  b.outputs = {{"out", "sum", "b.c"}};
  RuntimeMapping c;
  c.inputs = {{"in", "a"}};
  TensorStore store("store", 1 << 20, 1);
  SystemRegistry registry;
  // The factory gives each engine its own FakeRuntime with a single channel "a". Bindings use the
  // epochs the running system assigned.
  registry.registerEngineFactory(std::make_shared<RuntimeEngineFactory>(
      EngineClass::Sync, "fake-sync",
      std::map<std::string, RuntimeMapping>{{"a", a}, {"b", b}, {"c", c}},
      [](const EngineSpec&) { return std::make_unique<FakeRuntime>(std::vector<std::string>{"a"}); },
      std::map<std::string, ProbeEvidence>{}));
  const ResolvedManifest manifest = registry.resolve(system);
  RunningSystem running = registry.instantiate(manifest, &store);
  SerialMessageBus bus(system, &store);
  std::map<std::string, EngineBinding> bindings;
  for (const std::string id : {"a", "b", "c"}) {
    bindings[id] = {running.engineEpoch(id), &running.engine(id)};
  }
  SerialLogicalScheduler scheduler(system, &bus, bindings, 16, {}, &store, nullptr,
                                   manifest.manifestHash);
  // Two kicks at the same time need different keys, or the second would be a duplicate.
  scheduler.schedule(external("a", 0, "x1"));
  scheduler.schedule(external("a", 0, "x2"));

  // a, a, b (fills b.c), then b's second delivery is refused.
  EXPECT_EQ(scheduler.runUntil(0), 3u);
  EXPECT_EQ(scheduler.transitions().size(), 3u);
  EXPECT_EQ(scheduler.queuedWork(), 1u);
  EXPECT_EQ(running.engine("b").stats(), (EngineStats{0, 1, 1, 1}));  // rolled back

  // The destination takes the queued message; the delivery then commits
  // under a new transition number (3 was spent on the refused attempt).
  const std::optional<Message> taken = bus.take(1);
  ASSERT_TRUE(taken.has_value());
  // The test plays the destination, so it must release the taken payload; otherwise anySealed
  // would still find it sealed.
  store.release(taken->payload);
  EXPECT_EQ(scheduler.runUntil(0), 1u);
  const auto records = scheduler.transitions();
  ASSERT_EQ(records.size(), 4u);
  // The retried delivery keeps sequence 1, commits as transition 4 and publishes b's second
  // message {2, 1}.
  EXPECT_EQ(records[3], rec(4, 0, "b", 1, "a.b", 1, 0, {MessageId{2, 1}}));
  EXPECT_EQ(running.engine("b").stats(), (EngineStats{0, 2, 2, 2}));

  // Delay 1 puts the second b.c message at time 1.
  EXPECT_EQ(scheduler.runUntil(5), 1u);  // c receives the second message
  EXPECT_EQ(scheduler.transitions().back(), rec(5, 1, "c", 1, "b.c", 1, 0));
  EXPECT_FALSE(anySealed(store));
}

TEST(SerialLogicalScheduler, AdaptersConvertSuppressAndRollBack) {
  SystemSpec system = scriptedSystem();
  const auto adapterSpec = [](const std::string& id, AdapterKind kind, std::uint8_t variant) {
    AdapterSpec a;
    a.id = id;
    a.kind = kind;
    a.input = port("i", 0);
    a.output = port("o", 1);
    a.configHash = "cfg-" + id;
    a.variant = variant;
    a.latency = 2;
    return a;
  };
  // Both adapters add latency 2. pool converts p.q with a pooling window of 100, and mute is an
  // identity adapter with variant 3 on q.r.
  system.adapters = {adapterSpec("pool", AdapterKind::TemporalPooling, 0),
                     adapterSpec("mute", AdapterKind::Identity, 3)};
  system.connections[0].adapter = "pool";  // p.q
  system.connections[1].adapter = "mute";  // q.r
  AdapterParameters pooling;
  pooling.window = 100;
  std::vector<std::unique_ptr<IAdapter>> adapters;
  adapters.push_back(std::make_unique<SchemaAdapter>(system.adapters[0], pooling));
  adapters.push_back(std::make_unique<SchemaAdapter>(system.adapters[1], AdapterParameters{}));
  // Adapters are bound at epochs 100 and 101, next to engine epochs 1 to 3.
  Scripted s(system, 16, std::move(adapters));
  IAdapter& pool = *s.adapterObjects[0];

  // Converted: published at send time + latency, with the adapter's provenance.
  s["p"].script = [&](const WorkItem&) {
    PreparedWork p;
    p.outputs.push_back(s.emit("p.q", "p", {2, 4}));
    return p;
  };
  s.scheduler->schedule(external("p", 0));
  EXPECT_EQ(s.scheduler->runUntil(0), 1u);
  const std::optional<Message> converted = s.bus->peek(7);  // 0 + latency 2 + delay 5
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(converted->provenance, "adapter:pool:cfg-pool:" + adapterWeightHash({}));
  // The converted payload keeps p's epoch 1, not the adapter's epoch.
  EXPECT_EQ(converted->payload.ownerEpoch, 1u);  // the producing engine's epoch
  EXPECT_EQ(s.trace->events().back().adapter, std::optional<std::string>("pool"));
  // The conversion is traced at send time plus latency: 0 + 2.
  EXPECT_EQ(s.trace->events().back().modelTime, 2);
  EXPECT_EQ(s.store.slot(1).state, SlotState::Free);  // the engine's own output was consumed

  // An adapter failure on the second output rolls back the first.
  const Bytes poolBefore = pool.snapshot();
  s["p"].script = [&](const WorkItem&) {
    PreparedWork p;
    p.outputs.push_back(s.emit("p.q", "p", {1, 1}));
    p.outputs.push_back(s.emit("p.q", "p", {1, 1}, "Other/1"));
    return p;
  };
  s.scheduler->schedule(external("p", 1));
  expectThrow<std::invalid_argument>([&] { s.scheduler->runUntil(1); },
                                     "adapter input descriptor mismatch");
  EXPECT_EQ(pool.snapshot(), poolBefore);
  EXPECT_EQ(s.scheduler->transitions().back(),
            rec(1, 1, "p", 0, "go", 0, 2, {}, "adapter input descriptor mismatch"));
  EXPECT_EQ(s["p"].aborts, (std::vector<std::uint64_t>{1}));
  // The one pending message and one sealed slot both belong to the first transition's converted
  // message. Both payloads of the failed transition were released.
  EXPECT_EQ(s.bus->pendingCount(), 1u);  // only the first transition's message
  std::uint64_t sealed = 0;
  for (std::uint64_t i = 1; i <= s.store.slotCount(); ++i) {
    sealed += s.store.slot(i).state == SlotState::Sealed ? 1 : 0;
  }
  EXPECT_EQ(sealed, 1u);  // the queued message's payload

  // Variant 3 yields no message, and the transition still commits.
  s["q"].script = [&](const WorkItem&) {
    PreparedWork p;
    p.outputs.push_back(s.emit("q.r", "q"));
    return p;
  };
  s.scheduler->schedule(external("q", 3));
  EXPECT_EQ(s.scheduler->runUntil(3), 1u);
  EXPECT_EQ(s.scheduler->transitions().back(), rec(2, 3, "q", 0, "go", 0, 0));
  // mute publishes nothing, so the transition commits with no published ids and the bus still
  // holds just the one earlier message.
  EXPECT_EQ(s.bus->pendingCount(), 1u);
}

// Once the batch is on the bus the transition is committed completely; an
// error releasing an adapter-consumed payload is raised only afterwards.
TEST(SerialLogicalScheduler, ReleaseErrorAfterPublishIsCommittedThenSurfaced) {
  SystemSpec system = scriptedSystem();
  AdapterSpec a;
  a.id = "copy";
  a.input = port("i", 0);
  a.output = port("o", 1);
  a.configHash = "c";
  system.adapters = {a};
  system.connections[1].adapter = "copy";
  // With releaseInput set, the copy adapter releases its input itself, so the scheduler's later
  // release of the same payload throws.
  auto copy = std::make_unique<CopyAdapter>(a, AdapterDescriptor{});
  copy->releaseInput = true;  // misbehaves: the scheduler's own release will fail
  std::vector<std::unique_ptr<IAdapter>> adapters;
  adapters.push_back(std::move(copy));
  Scripted s(system, 16, std::move(adapters));
  // Only the "go" transition emits an output and asks for a wake-up at 4, so the wake-up itself
  // does nothing.
  s["q"].script = [&](const WorkItem& w) {
    PreparedWork p;
    if (w.key == "go") {
      p.outputs.push_back(s.emit("q.r", "q"));
      p.wakeups.push_back({4, 0, "later"});
    }
    return p;
  };
  s.scheduler->schedule(external("q", 2));
  expectThrow<std::invalid_argument>([&] { s.scheduler->runUntil(2); },
                                     "stale tensor generation/epoch/state");
  // Despite the throw, the transition is recorded as committed with status 0, publishes q's
  // message {2, 0} and calls commit with its number.
  EXPECT_EQ(s.scheduler->transitions(),
            std::vector<TransitionRecord>{rec(0, 2, "q", 0, "go", 0, 0, {MessageId{2, 0}})});
  EXPECT_EQ(s["q"].commits, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(s.bus->pendingCount(), 1u);
  EXPECT_EQ(s.trace->events().size(), 2u);
  // Only the wake-up counts as queued work. The bus message for r is admitted when its time is
  // reached.
  EXPECT_EQ(s.scheduler->queuedWork(), 1u);  // the wake-up was scheduled
  EXPECT_EQ(s.scheduler->runUntil(4), 2u);   // r's delivery, then q's wake-up
}

TEST(SerialLogicalScheduler, TraceFailuresNeverAffectTheRun) {
  // The bus, store and engines are shared by both loop passes. r publishes nothing, so the bus and
  // store stay empty between passes.
  const SystemSpec system = scriptedSystem();
  TensorStore store("s", 1024, 1);
  SerialMessageBus bus(system, &store);
  ScriptedEngine p(system.engines[0], {}), q(system.engines[1], {}), r(system.engines[2], {});
  const std::map<std::string, EngineBinding> bindings = {
      {"p", {1, &p}}, {"q", {2, &q}}, {"r", {3, &r}}};
  TraceRecorder wrongRun(8, TraceRecorder::kDrop, hashSystemSpec(system), kManifestHash + 1,
                         "orchestration");
  TraceRecorder tiny(1, TraceRecorder::kDrop, hashSystemSpec(system), kManifestHash,
                     "orchestration");
  // Each pass builds a new scheduler, so time starts fresh and scheduling r at 1 again is allowed.
  for (TraceRecorder* recorder : {&wrongRun, &tiny}) {
    SerialLogicalScheduler scheduler(system, &bus, bindings, 4, {}, &store, recorder,
                                     kManifestHash);
    scheduler.schedule(external("r", 1, "a"));
    scheduler.schedule(external("r", 1, "b"));
    EXPECT_EQ(scheduler.runUntil(1), 2u);
    EXPECT_EQ(scheduler.transitions()[1].status, 0);
  }
  // The recorder whose manifest hash differs records nothing. The one-event recorder keeps the
  // first event, drops the second and reports itself incomplete, yet both runs commit both
  // transitions.
  EXPECT_TRUE(wrongRun.events().empty());
  EXPECT_EQ(tiny.events().size(), 1u);
  EXPECT_FALSE(tiny.complete());
}
