#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Core/Nivora/Transformer/Tensor.h"
#include "Core/Nivora/Transformer/TransformerModel.h"
#include "Core/Orchestration/Engine.h"
#include "Core/Orchestration/MemoryEngine.h"
#include "Core/Orchestration/SchemaAdapter.h"
#include "Core/Orchestration/SystemSpec.h"
#include "Core/Runtime/IRuntime.h"

// The four-engine example system: its description, its tiny transformer and
// two-neuron spiking network, the runtime creators behind its engine
// factories, and one whole run through the serial scheduler.
namespace Pelorin::Apps::CompositeExample {

// Shape [width], Float32, clock 1, no embedding space, default location.
Core::Orchestration::PortSpec makeExamplePort(const std::string& id, std::uint8_t direction,
                                              std::uint64_t width, const std::string& schema);

// The "mean-2-to-1" program: w1 = [0.5, 0.5], nothing else.
Core::Orchestration::AdapterParameters makeMeanProgram();

// "intent-to-scalar": a Linear adapter from a 2-wide "Vector/1" input to a
// 1-wide "Control/1" output, configured "mean-2-to-1" with its weight hash.
Core::Orchestration::AdapterSpec makeIntentToScalarAdapter();

// "composite-three-engine": sync, memory, transformer and spiking engines,
// the intent adapter and five delay-1 connections. It passes validation.
Core::Orchestration::SystemSpec buildCompositeSystemSpec();

// A float64 tensor whose element i (row-major) is sin(i * 0.7 + offset) * 0.1.
Core::Nivora::Tensor fillExampleWeights(std::vector<std::uint64_t> shape, double offset);

// One layer, vocabulary 8, model_dim 2, ffn_dim 4, tied embeddings, ports
// "context" and "intent"; tokenizer binding "composite-byte-tokenizer".
std::shared_ptr<const Core::Nivora::TransformerModel> makeTinyTransformerModel();

// A fresh two-neuron spiking runtime behind its orchestration adapter, with the
// channel "top_down" on both neurons and the region "salience" over their
// voltages. The engine description is not read.
std::unique_ptr<Core::Runtime::IRuntime> makeExampleDpshRuntime(
    const Core::Orchestration::EngineSpec& engine);

// A MemoryRuntime on `memory` for the engine "memory-engine", a fresh
// PelorinSyncRuntime for any other engine.
std::unique_ptr<Core::Runtime::IRuntime> createSyncOrMemoryRuntime(
    const std::shared_ptr<Core::Orchestration::MemoryEngine>& memory,
    const Core::Orchestration::EngineSpec& engine);

// A TransformerRuntimeAdapter on `model` with session parameter 1.
std::unique_ptr<Core::Runtime::IRuntime> createTransformerRuntime(
    const std::shared_ptr<const Core::Nivora::TransformerModel>& model,
    const Core::Orchestration::EngineSpec& engine);

struct EngineSummary {
  std::string id;
  Core::Orchestration::EngineStats stats;
};

// What a run reports: the totals and each engine's statistics, in the
// declaration order of the engines.
struct RunSummary {
  std::uint64_t manifestHash = 0;
  std::uint64_t commits = 0;      // transitions that runUntil completed
  std::uint64_t traceEvents = 0;  // events the recorder holds
  bool traceComplete = false;     // no event was lost
  std::vector<EngineSummary> engines;
};

// Builds, validates, resolves and instantiates the example system, schedules
// the initial percept at time 0 and runs the scheduler to model time 9.
// Throws whatever a step throws.
RunSummary runCompositeExample();

// The six summary lines.
void printSummary(std::ostream& out, const RunSummary& summary);

// True when the trace is complete, it holds at least one event per commit,
// at least 9 transitions completed and the memory engine took an input.
bool runWasComplete(const RunSummary& summary);

}  // namespace Pelorin::Apps::CompositeExample
