/*
 * Builds a small three-engine orchestration system for tests, plus the registry factories that can
 * run it. toySystem assembles the SystemSpec from the connection, engine and doubleAdapter
 * helpers. registerToyFactories registers a sync factory for src and mid, a dpsh factory for sink
 * (both creating FakeRuntime instances) and the linear adapter factory keyed by "double".
 * WiredSystem takes such a spec and a factory-registering callback and builds the whole stack in
 * member-declaration order: store, registry, resolved manifest, running engines, bus, trace
 * recorder and scheduler. external builds kind-0 WorkItem values for one engine at one model time.
 */
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Core/Orchestration/LogicalScheduler.h"
#include "Core/Orchestration/OrchestrationIr.h"
#include "Core/Orchestration/RuntimeEngine.h"
#include "Core/Orchestration/SchemaAdapter.h"
#include "Core/Orchestration/SerialMessageBus.h"
#include "Core/Orchestration/SystemRegistry.h"
#include "Core/Orchestration/TensorStore.h"
#include "Core/Orchestration/TraceRecorder.h"
#include "FakeRuntime.h"
#include "OrchestrationTestSupport.h"

// Three fake-runtime engines and one adapter:
//   src.out --[double: linear x2]--> mid.in        (connection "src.mid", delay 0)
//   mid.out ------------------------> sink.in       (connection "mid.sink", delay 1)
// src and mid are class 0 (one factory), sink is class 1.
namespace orchestration_test {

// Fills every ConnectionSpec field from the arguments, with capacity defaulting to 4 and overflow
// policy always 0. The adapter field keeps its default, so callers set it afterwards, as toySystem
// does for "src.mid".
inline Pelorin::Core::Orchestration::ConnectionSpec connection(
    const std::string& id, const std::string& from, const std::string& fromPort,
    const std::string& to, const std::string& toPort, std::int64_t delay,
    std::uint64_t capacity = 4) {
  Pelorin::Core::Orchestration::ConnectionSpec c;
  c.id = id;
  c.sourceEngine = from;
  c.sourcePort = fromPort;
  c.destinationEngine = to;
  c.destinationPort = toPort;
  c.delay = delay;
  c.capacity = capacity;
  c.overflowPolicy = 0;
  return c;
}

// The implementation name is derived from the id, so "src" becomes "fake-src", and the semantic
// API version is fixed at 1. Required capabilities stay at their default for the caller to add.
inline Pelorin::Core::Orchestration::EngineSpec engine(const std::string& id,
                                                       Pelorin::Core::Orchestration::EngineClass kind,
                                                       std::vector<Pelorin::Core::Orchestration::PortSpec> ports) {
  Pelorin::Core::Orchestration::EngineSpec e;
  e.id = id;
  e.kind = kind;
  e.implementation = "fake-" + id;
  e.semanticApiVersion = 1;
  e.ports = std::move(ports);
  return e;
}

// w1 = {2, 0, 0, 2} is twice the 2x2 identity whichever order it is read in. The same parameters
// feed both the spec's weight hash and the registered factory, so the two describe the same
// weights.
inline Pelorin::Core::Orchestration::AdapterParameters doubleParameters() {
  Pelorin::Core::Orchestration::AdapterParameters p;
  p.w1 = {2, 0, 0, 2};
  return p;
}

// Attached in registerToyFactories to the sync factory's "execute" capability, which is the one
// capability src requires.
inline Pelorin::Core::Orchestration::ProbeEvidence toyEvidence() {
  return {2, "fake-probe", 1, "toy-suite"};
}

// The linear adapter "double" (Vector/1 [2] in and out, weights doubleParameters()).
inline Pelorin::Core::Orchestration::AdapterSpec doubleAdapter() {
  using namespace Pelorin::Core::Orchestration;
  // weightHash is computed from doubleParameters(), the value registerDoubleAdapter hands to the
  // factory, so the spec's hash matches the weights that will actually run. Changing one helper
  // without the other breaks that match.
  AdapterSpec twice;
  twice.id = "double";
  twice.kind = AdapterKind::Linear;
  twice.input = port("i", 0);
  twice.output = port("o", 1);
  twice.configHash = "cfg-double";
  twice.weightHash = adapterWeightHash(doubleParameters());
  twice.requiredCapabilities = {"convert"};
  return twice;
}

// The factory's parameter map holds only the id "double", which must equal AdapterSpec.id and the
// adapter field set on connection "src.mid".
inline void registerDoubleAdapter(Pelorin::Core::Orchestration::SystemRegistry& registry) {
  using namespace Pelorin::Core::Orchestration;
  registry.registerAdapterFactory(std::make_shared<SchemaAdapterFactory>(
      AdapterKind::Linear, std::map<std::string, AdapterParameters>{{"double", doubleParameters()}}));
}

// `reversed` declares everything in the opposite order (same system).
inline Pelorin::Core::Orchestration::SystemSpec toySystem(bool reversed = false) {
  using namespace Pelorin::Core::Orchestration;
  // Only src declares a required capability ("execute"), and registerToyFactories backs it with
  // evidence on the sync factory. The adapter sits on "src.mid" with delay 0, while "mid.sink" has
  // delay 1.
  SystemSpec s;
  s.id = "toy";
  EngineSpec src = engine("src", EngineClass::Sync, {port("out", 1)});
  src.requiredCapabilities = {"execute"};
  s.engines = {src, engine("mid", EngineClass::Sync, {port("in", 0), port("out", 1)}),
               engine("sink", EngineClass::Dpsh, {port("in", 0)})};
  s.adapters = {doubleAdapter()};
  ConnectionSpec toMid = connection("src.mid", "src", "out", "mid", "in", 0);
  toMid.adapter = "double";
  s.connections = {toMid, connection("mid.sink", "mid", "out", "sink", "in", 1)};
  // Only the order within the two vectors changes; ids and wiring stay the same, and the
  // single-entry adapter list needs no reversing.
  if (reversed) {
    std::reverse(s.engines.begin(), s.engines.end());
    std::reverse(s.connections.begin(), s.connections.end());
  }
  return s;
}

// Each mapping pairs an engine port with a runtime name, and for outputs also with the connection
// id. src publishes "sum" on "src.mid", mid reads its "in" as "a" and publishes "sum" on
// "mid.sink", and sink reads "a".
inline void registerToyFactories(Pelorin::Core::Orchestration::SystemRegistry& registry) {
  using namespace Pelorin::Core::Orchestration;
  RuntimeMapping src;
  src.outputs = {{"out", "sum", "src.mid"}};
  RuntimeMapping mid;
  mid.inputs = {{"in", "a"}};
  mid.outputs = {{"out", "sum", "mid.sink"}};
  RuntimeMapping sink;
  sink.inputs = {{"in", "a"}};
  // One creator serves both factories: every engine gets a FakeRuntime built with the single name
  // "a", whatever its spec says.
  auto creator = [](const EngineSpec&) {
    return std::make_unique<FakeRuntime>(std::vector<std::string>{"a"});
  };
  registry.registerEngineFactory(std::make_shared<RuntimeEngineFactory>(
      EngineClass::Sync, "fake-sync", std::map<std::string, RuntimeMapping>{{"src", src}, {"mid", mid}},
      creator, std::map<std::string, ProbeEvidence>{{"execute", toyEvidence()}}));
  // The dpsh factory covers only sink and carries no probe evidence, which matches sink declaring
  // no required capabilities.
  registry.registerEngineFactory(std::make_shared<RuntimeEngineFactory>(
      EngineClass::Dpsh, "fake-dpsh", std::map<std::string, RuntimeMapping>{{"sink", sink}}, creator,
      std::map<std::string, ProbeEvidence>{}));
  registerDoubleAdapter(registry);
}

// External work (kind 0) for `engine` at time t.
inline Pelorin::Core::Orchestration::WorkItem external(const std::string& engine, std::int64_t t,
                                                       const std::string& key = "go",
                                                       std::uint64_t sequence = 0) {
  Pelorin::Core::Orchestration::WorkItem w;
  w.modelTime = t;
  w.engine = engine;
  w.kind = 0;
  w.key = key;
  w.sequence = sequence;
  return w;
}

// A system wired as a program runs it: its factories registered, the
// manifest resolved and instantiated over one store, a bus, a trace
// recorder that drops what does not fit, and the scheduler.
struct WiredSystem {
  // Members are built in declaration order, not initializer-list order, so registry exists before
  // manifest. The comma expression runs factories(registry) first and then resolve, so the
  // manifest sees the registered factories. The trace recorder is bound to the system hash, the
  // manifest hash and replay id "orchestration", and the scheduler gets the same manifest hash.
  // TraceRecorder refuses events whose binding differs from these values.
  WiredSystem(Pelorin::Core::Orchestration::SystemSpec spec,
              const std::function<void(Pelorin::Core::Orchestration::SystemRegistry&)>& factories,
              const std::string& storeId, std::uint64_t zeroTimeLimit, std::uint64_t traceCapacity)
      : system(std::move(spec)),
        store(storeId, 1 << 20, 1),
        manifest((factories(registry), registry.resolve(system))),
        running(registry.instantiate(manifest, &store)),
        bus(system, &store),
        trace(traceCapacity, Pelorin::Core::Orchestration::TraceRecorder::kDrop,
              Pelorin::Core::Orchestration::hashSystemSpec(system), manifest.manifestHash,
              "orchestration"),
        scheduler(system, &bus, engineBindings(running), zeroTimeLimit, adapterBindings(running),
                  &store, &trace, manifest.manifestHash) {}

  // Field order is the construction order the constructor relies on. Each later member uses
  // earlier ones, so reordering these fields would hand out members before they are built.
  Pelorin::Core::Orchestration::SystemSpec system;
  Pelorin::Core::Orchestration::TensorStore store;
  Pelorin::Core::Orchestration::SystemRegistry registry;
  Pelorin::Core::Orchestration::ResolvedManifest manifest;
  Pelorin::Core::Orchestration::RunningSystem running;
  Pelorin::Core::Orchestration::SerialMessageBus bus;
  Pelorin::Core::Orchestration::TraceRecorder trace;
  Pelorin::Core::Orchestration::SerialLogicalScheduler scheduler;
};

}  // namespace orchestration_test
