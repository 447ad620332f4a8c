/*
 * Builds the objects the runtime_engine target and its seed writer restore snapshots into, so both
 * construct them the same way: a started sync engine over the fake runtime, a temporal-pooling
 * adapter and a trainable linear adapter. Reader tags name the three, and kReaderCount is the
 * modulus the target applies to the first input byte.
 */
#pragma once

// What the runtime_engine target restores snapshots into: a runtime engine
// over the orchestration tests' fake runtime, a temporal-pooling schema
// adapter and a trainable linear one. The first input byte picks it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/Orchestration/RuntimeEngine.h"
#include "Core/Orchestration/SchemaAdapter.h"
#include "Core/Orchestration/TensorStore.h"
#include "tests/Orchestration/FakeEngines.h"
#include "tests/Orchestration/FakeRuntime.h"
#include "tests/Orchestration/OrchestrationTestSupport.h"

namespace Pelorin::Fuzz::RuntimeEngineTarget {

namespace orch = Core::Orchestration;

// kReaderCount must stay last, since its value is the number of readers before it.
enum Reader : std::uint8_t { kEngine, kPooling, kLinear, kReaderCount };

// Builds the test helper's port for the given direction and shape, then overrides only its dtype.
inline orch::PortSpec typedPort(const std::string& id, std::uint8_t direction,
                                std::vector<std::uint64_t> shape, orch::DType dtype) {
  orch::PortSpec p = orchestration_test::port(id, direction, std::move(shape));
  p.dtype = dtype;
  return p;
}

// The engine maps port "in" to runtime name "a" and "out" to "sum", and is started with 5 before
// it is returned, so seeds and fuzz runs restore into the same started engine.
inline std::unique_ptr<orch::RuntimeEngine> engine(orch::TensorStore& store) {
  orch::EngineSpec spec;
  spec.id = "alpha";
  spec.kind = orch::EngineClass::Sync;
  spec.implementation = "fake-runtime";
  spec.semanticApiVersion = 1;
  spec.ports = {orchestration_test::port("in", 0), orchestration_test::port("out", 1)};
  orch::RuntimeMapping mapping;
  mapping.inputs = {{"in", "a"}};
  mapping.outputs = {{"out", "sum", "c.out"}};
  auto runtime =
      std::make_unique<orchestration_test::FakeRuntime>(std::vector<std::string>{"a", "b"}, 2);
  auto e = std::make_unique<orch::RuntimeEngine>(spec, orch::EngineDescriptor{}, std::move(mapping),
                                                 std::move(runtime), &store);
  e->start(5);
  return e;
}

inline orch::AdapterSpec adapterSpec(orch::AdapterKind kind, std::string weightHash) {
  orch::AdapterSpec s;
  s.id = "ad";
  s.kind = kind;
  s.input = typedPort("i", 0, {2}, orch::DType::Float32);
  // Input is Float32 and output Float64, both of shape {2}, so the adapter converts as well as
  // maps.
  s.output = typedPort("o", 1, {2}, orch::DType::Float64);
  s.configHash = "cfg-1";
  s.weightHash = std::move(weightHash);
  return s;
}

// Any reader other than kPooling, kEngine included, gets the linear adapter; its weight hash is
// computed from its own parameters so spec and weights agree.
inline std::unique_ptr<orch::SchemaAdapter> adapter(Reader reader) {
  orch::AdapterParameters p;
  if (reader == kPooling) {
    p.window = 10;
    return std::make_unique<orch::SchemaAdapter>(
        adapterSpec(orch::AdapterKind::TemporalPooling, ""), p);
  }
  p.w1 = {1, 2, 3, 4};
  p.b1 = {0.5, -0.5};
  p.trainable = 1;
  orch::AdapterSpec spec = adapterSpec(orch::AdapterKind::Linear, orch::adapterWeightHash(p));
  spec.trainingOwner = "trainer";
  return std::make_unique<orch::SchemaAdapter>(spec, p);
}

// A sealed payload of the adapters' input port.
inline orch::PayloadHandle input(orch::TensorStore& store, float a, float b) {
  return orchestration_test::storeFloats(store, {a, b}, 9);
}

}  // namespace Pelorin::Fuzz::RuntimeEngineTarget
