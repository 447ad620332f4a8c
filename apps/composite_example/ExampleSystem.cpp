/*
 * Describes a four-engine orchestration system, creates the runtimes its engine factories hand
 * out, and drives one run through the serial scheduler. buildCompositeSystemSpec assembles the
 * engines, the intent-to-scalar adapter and five connections. runCompositeExample validates that
 * spec, registers a runtime factory per engine class plus a linear adapter factory, resolves and
 * instantiates a manifest, then wires a bus, a trace recorder and the scheduler over one tensor
 * store. One external item on "pelorin-sync" at model time 0 starts a run to model time 9. Engine
 * ids and port, region and connection names recur as plain strings in both the spec and the
 * factory mappings, so a rename must change both.
 */
#include "apps/composite_example/ExampleSystem.h"

#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "Core/Dpsh/DpshRuntime.h"
#include "Core/Dpsh/DpshRuntimeAdapter.h"
#include "Core/Dpsh/WindowBackend.h"
#include "Core/Nivora/Transformer/TransformerRuntimeAdapter.h"
#include "Core/Nivora/Transformer/TransformerSpec.h"
#include "Core/Nivora/Transformer/TransformerWeights.h"
#include "Core/Orchestration/LogicalScheduler.h"
#include "Core/Orchestration/OrchestrationIr.h"
#include "Core/Orchestration/RuntimeEngine.h"
#include "Core/Orchestration/SerialMessageBus.h"
#include "Core/Orchestration/SystemRegistry.h"
#include "Core/Orchestration/SystemValidation.h"
#include "Core/Orchestration/TensorStore.h"
#include "Core/Orchestration/TraceRecorder.h"
#include "apps/composite_example/ExampleRuntimes.h"

namespace Pelorin::Apps::CompositeExample {

using namespace Pelorin::Core;
using namespace Pelorin::Core::Orchestration;

namespace {

// Raw codes for PortSpec::direction; every port and both adapter ends below use one of these two
// values.
constexpr std::uint8_t kInput = 0;
constexpr std::uint8_t kOutput = 1;

EngineSpec makeEngine(std::string id, EngineClass kind, std::string implementation,
                      std::vector<PortSpec> ports) {
  EngineSpec engine;
  engine.id = std::move(id);
  engine.kind = kind;
  engine.implementation = std::move(implementation);
  engine.ports = std::move(ports);
  // Every engine of the example is declared at semantic API version 1.
  engine.semanticApiVersion = 1;
  return engine;
}

ConnectionSpec makeConnection(std::string id, std::string sourceEngine, std::string sourcePort,
                              std::string destinationEngine, std::string destinationPort,
                              std::optional<std::string> adapter = std::nullopt) {
  ConnectionSpec connection;
  connection.id = std::move(id);
  connection.sourceEngine = std::move(sourceEngine);
  connection.sourcePort = std::move(sourcePort);
  connection.destinationEngine = std::move(destinationEngine);
  connection.destinationPort = std::move(destinationPort);
  connection.adapter = std::move(adapter);
  // Every connection shares this delay, capacity and overflow policy; only the optional adapter id
  // differs between them.
  connection.delay = 1;
  connection.capacity = 8;
  connection.overflowPolicy = 0;  // refuse when full
  return connection;
}

// Braced initialisation fills OutputBinding in its member order, and all three arguments are
// std::string, so swapping them would silently bind the wrong strings.
OutputBinding output(std::string port, std::string region, std::string connection) {
  return OutputBinding{std::move(port), std::move(region), std::move(connection)};
}

// Model and runtime time are the same for every engine of the example.
RuntimeMapping mapping(std::map<std::string, std::string> inputs,
                       std::vector<OutputBinding> outputs) {
  // Only inputs and outputs are set; every other RuntimeMapping member keeps its default.
  RuntimeMapping m;
  m.inputs = std::move(inputs);
  m.outputs = std::move(outputs);
  return m;
}

std::map<std::string, ProbeEvidence> executeCapability(const ProbeEvidence& evidence) {
  // A single capability, "execute", carrying the given evidence; all three engine factories
  // receive an identical map.
  return {{"execute", evidence}};
}

std::string firstIssueText(const std::vector<ValidationIssue>& issues) {
  // Reads front(), so issues must not be empty; its only caller checks that first.
  return issues.front().path + ": " + issues.front().message;
}

}  // namespace

PortSpec makeExamplePort(const std::string& id, std::uint8_t direction, std::uint64_t width,
                         const std::string& schema) {
  PortSpec port;
  port.id = id;
  port.direction = direction;
  port.schema = schema;
  port.shape = {width};
  port.dtype = DType::Float32;
  port.clock = 1;
  return port;
}

AdapterParameters makeMeanProgram() {
  AdapterParameters parameters;
  // One weight per element of the 2-wide adapter input, both 0.5.
  parameters.w1 = {0.5, 0.5};
  return parameters;
}

AdapterSpec makeIntentToScalarAdapter() {
  AdapterSpec adapter;
  adapter.id = "intent-to-scalar";
  adapter.kind = AdapterKind::Linear;
  adapter.input = makeExamplePort("in", kInput, 2, "Vector/1");
  adapter.output = makeExamplePort("out", kOutput, 1, "Control/1");
  adapter.configHash = "mean-2-to-1";
  // The hash comes from makeMeanProgram, the same call that supplies the parameters registered
  // with the adapter factory in runCompositeExample, so the spec's hash and those parameters are
  // built from identical weights.
  adapter.weightHash = adapterWeightHash(makeMeanProgram());
  return adapter;
}

SystemSpec buildCompositeSystemSpec() {
  // The connections form two loops. The first runs from pelorin-sync to the transformer, then
  // through the adapter to temporal-dpsh and back to pelorin-sync as feedback. The second runs
  // from the transformer to memory-engine and back. Every connection without an adapter joins two
  // 2-wide "Vector/1" ports.
  SystemSpec system;
  system.id = "composite-three-engine";
  system.engines.push_back(makeEngine("pelorin-sync", EngineClass::Sync, "sync-reference-v2",
                                      {makeExamplePort("feedback", kInput, 2, "Vector/1"),
                                       makeExamplePort("perception", kOutput, 2, "Vector/1"),
                                       makeExamplePort("response", kOutput, 2, "Vector/1")}));
  // memory-engine has class Sync, so it is served by the same factory as pelorin-sync and told
  // apart only by its id in createSyncOrMemoryRuntime.
  system.engines.push_back(makeEngine("memory-engine", EngineClass::Sync, "explicit-memory-v1",
                                      {makeExamplePort("query", kInput, 2, "Vector/1"),
                                       makeExamplePort("context", kOutput, 2, "Vector/1")}));
  system.engines.push_back(
      makeEngine("intuition-transformer", EngineClass::Transformer, "transformer-v2",
                 {makeExamplePort("perception_context", kInput, 2, "Vector/1"),
                  makeExamplePort("memory_context", kInput, 2, "Vector/1"),
                  makeExamplePort("intent", kOutput, 2, "Vector/1"),
                  makeExamplePort("memory_query", kOutput, 2, "Vector/1")}));
  system.engines.push_back(makeEngine("temporal-dpsh", EngineClass::Dpsh, "dpsh-v1",
                                      {makeExamplePort("top_down", kInput, 1, "Control/1"),
                                       makeExamplePort("salience", kOutput, 2, "Vector/1")}));
  system.adapters.push_back(makeIntentToScalarAdapter());
  system.connections.push_back(makeConnection("perception-context", "pelorin-sync", "perception",
                                              "intuition-transformer", "perception_context"));
  // The only connection with an adapter; the name must equal the adapter spec's id.
  system.connections.push_back(makeConnection("intent-topdown", "intuition-transformer", "intent",
                                              "temporal-dpsh", "top_down", "intent-to-scalar"));
  system.connections.push_back(makeConnection("salience-feedback", "temporal-dpsh", "salience",
                                              "pelorin-sync", "feedback"));
  system.connections.push_back(makeConnection("transformer-memory-query", "intuition-transformer",
                                              "memory_query", "memory-engine", "query"));
  system.connections.push_back(makeConnection("memory-transformer-context", "memory-engine",
                                              "context", "intuition-transformer",
                                              "memory_context"));
  return system;
}

Nivora::Tensor fillExampleWeights(std::vector<std::uint64_t> shape, double offset) {
  Nivora::Tensor tensor(std::move(shape), 0.0, Nivora::kPrecisionFloat64);
  for (std::size_t i = 0; i < tensor.values.size(); ++i) {
    // Values stay within [-0.1, 0.1]. For offset 1.0, element 0 is sin(1.0) * 0.1 ≈ 0.0841 and
    // element 1 is sin(1.7) * 0.1 ≈ 0.0992. Every element is overwritten, so none of the 0.0 fill
    // survives.
    tensor.values[i] = std::sin(static_cast<double>(i) * 0.7 + offset) * 0.1;
  }
  return tensor;
}

std::shared_ptr<const Nivora::TransformerModel> makeTinyTransformerModel() {
  using namespace Pelorin::Core::Nivora;
  TransformerSpec spec;
  spec.vocabulary = 8;
  spec.context = 16;
  spec.layers = 1;
  // modelDim equals queryHeads * headDim (1 * 2). The weight shapes below follow these sizes:
  // embedding [vocabulary, modelDim], attention [2, 2], gate and up [ffnDim, modelDim], down
  // [modelDim, ffnDim].
  spec.modelDim = 2;
  spec.ffnDim = 4;
  spec.queryHeads = 1;
  spec.kvHeads = 1;
  spec.headDim = 2;
  spec.position = TransformerPosition{PositionKind::rope, 10000.0};
  spec.normalization = TransformerNormalization{NormalizationKind::rmsnorm, 1e-5};
  spec.feedForward = FeedForwardKind::swiglu;
  spec.precision = TransformerPrecision{TransformerDtype::fp32, TransformerDtype::fp32,
                                        TransformerDtype::fp32};
  // With tied embeddings, no output-projection tensor is filled below.
  spec.tiedEmbeddings = true;
  spec.ports = {TransformerPort{"context", PortDirection::input, PortKind::embedding, 2, "Vector/1"},
                TransformerPort{"intent", PortDirection::output, PortKind::embedding, 2, "Vector/1"}};

  // RMSNorm weights sit around 1 so the norms pass values through roughly unchanged.
  const auto norm = [](std::vector<std::uint64_t> shape, double offset) {
    Tensor tensor = fillExampleWeights(std::move(shape), offset);
    // Adding 1.0 puts each norm weight in [0.9, 1.1].
    for (double& v : tensor.values) v += 1.0;
    return tensor;
  };
  TransformerWeights weights;
  // Each tensor gets its own offset, so tensors of equal shape do not start from the same values.
  weights.tokenEmbedding = fillExampleWeights({8, 2}, 1.0);
  TransformerLayerWeights layer;
  layer.attentionNorm = norm({2}, 2.0);
  layer.query = fillExampleWeights({2, 2}, 3.0);
  layer.key = fillExampleWeights({2, 2}, 4.0);
  layer.value = fillExampleWeights({2, 2}, 5.0);
  layer.attentionOutput = fillExampleWeights({2, 2}, 6.0);
  layer.ffnNorm = norm({2}, 7.0);
  layer.ffnGate = fillExampleWeights({4, 2}, 8.0);
  layer.ffnUp = fillExampleWeights({4, 2}, 9.0);
  layer.ffnDown = fillExampleWeights({2, 4}, 10.0);
  weights.layers.push_back(std::move(layer));
  weights.finalNorm = norm({2}, 11.0);
  // Returned shared and const; runCompositeExample captures this one object in the transformer
  // factory, so every runtime that factory creates uses the same model.
  return std::make_shared<const TransformerModel>(std::move(spec), std::move(weights),
                                                  std::string("composite-byte-tokenizer"));
}

std::unique_ptr<Runtime::IRuntime> makeExampleDpshRuntime(const EngineSpec& /*engine*/) {
  using namespace Pelorin::Core::Dpsh;
  auto backend = std::make_unique<CpuWindowBackend>();

  const auto synapse = [](NodeId from, NodeId to) {
    Synapse s;
    s.source = from;
    s.target = to;
    s.weight = 0.15f;
    s.delay = 1;
    s.inhibitory = false;
    s.spareFloat = 0.0f;
    s.spareWord = 0;
    s.lastWeightChange = 0;
    s.active = true;
    s.spareIndex = -1;
    s.spareId = -1;
    return s;
  };
  // Two nodes joined by one excitatory synapse in each direction, 0 to 1 and 1 to 0, each with
  // weight 0.15 and delay 1.
  Network network(2, {synapse(0, 1), synapse(1, 0)}, ModelTime{1});

  NeuronParameters neuron;
  neuron.tauV = 10;
  neuron.tauW = 100;
  neuron.refractoryPeriod = 1;
  neuron.adaptationIncrement = 1.0;
  neuron.inputCoupling = 0.0;
  neuron.resetValue = 0.0;
  neuron.flushEpsilon = 1e-15;
  neuron.refractoryEnabled = 1;
  neuron.holdV = 1;

  HazardParameters hazard;
  hazard.baseRate = 0.5;
  hazard.slope = 4.0;
  hazard.threshold = 100.0;
  hazard.adaptationCoupling = 1.0;
  hazard.rateGain = 1.0;
  hazard.maxRate = 1000000.0;
  hazard.hazardFlag = 1;

  InputChannelSpec topDown;
  topDown.name = "top_down";
  topDown.modality = 0;
  // Both neurons receive this channel; its name matches the engine's input port and the dpsh
  // mapping key "top_down".
  topDown.targets = {0, 1};
  topDown.delay = 0;
  topDown.gain = 1.0;

  PlasticityConfig noPlasticity;
  noPlasticity.enabled = 0;

  // backend.get() is handed over before the unique_ptr is moved into the adapter below. Moving a
  // unique_ptr does not move the backend object, so this pointer still refers to it.
  auto runtime = std::make_unique<DpshRuntime>(
      std::move(network), neuron, hazard, /*masterSeed=*/42, /*horizon=*/ModelTime{64},
      backend.get(), /*store=*/nullptr, noPlasticity, std::nullopt, std::nullopt,
      std::vector<InputChannelSpec>{topDown}, std::nullopt, /*instanceTag=*/0, "unknown");
  // This region name is what the dpsh factory mapping binds the salience output port to.
  std::map<std::string, ObserverRegion> regions{{"salience", ObserverRegion{0, 2, 0}}};
  return std::make_unique<DpshRuntimeAdapter>(std::move(backend), std::move(runtime),
                                              std::move(regions));
}

std::unique_ptr<Runtime::IRuntime> createSyncOrMemoryRuntime(
    const std::shared_ptr<MemoryEngine>& memory, const EngineSpec& engine) {
  // Any id other than exactly "memory-engine" gets a sync runtime, so renaming that engine in the
  // spec without changing this test changes which runtime it gets.
  if (engine.id == "memory-engine") return std::make_unique<MemoryRuntime>(memory);
  return std::make_unique<PelorinSyncRuntime>();
}

std::unique_ptr<Runtime::IRuntime> createTransformerRuntime(
    const std::shared_ptr<const Nivora::TransformerModel>& model, const EngineSpec& /*engine*/) {
  // The engine description is not read, so every transformer engine shares the one model.
  return std::make_unique<Nivora::TransformerRuntimeAdapter>(model, 1);
}

RunSummary runCompositeExample() {
  const SystemSpec system = buildCompositeSystemSpec();
  // Validation runs before any store, registry or runtime is created; only the first issue reaches
  // the exception text.
  if (const std::vector<ValidationIssue> issues = validate(system); !issues.empty()) {
    throw std::runtime_error(firstIssueText(issues));
  }

  // One store serves instantiate, the bus and the scheduler. Because it is declared before them,
  // it is destroyed after them.
  TensorStore store("composite", /*capacity=*/1048576, /*initialGeneration=*/1);

  SystemRegistry registry;
  const ProbeEvidence evidence{ProbeEvidence::kRuntimeVerified, "example-20", 1, "composite-v2"};
  const std::shared_ptr<const Nivora::TransformerModel> model = makeTinyTransformerModel();
  const std::shared_ptr<MemoryEngine> memory = makeExampleMemoryEngine();

  // The lambda copies the memory shared_ptr, so the MemoryEngine lives as long as the lambda does.
  registry.registerEngineFactory(std::make_shared<RuntimeEngineFactory>(
      EngineClass::Sync, "sync-and-memory",
      std::map<std::string, RuntimeMapping>{
          {"pelorin-sync",
           mapping({{"feedback", "feedback"}},
                   {output("perception", "perception", "perception-context")})},
          {"memory-engine",
           mapping({{"query", "query"}},
                   {output("context", "context", "memory-transformer-context")})}},
      [memory](const EngineSpec& engine) { return createSyncOrMemoryRuntime(memory, engine); },
      executeCapability(evidence)));
  // Both transformer inputs feed the runtime input "embedding", and both outputs read its
  // "embedding" region, each sent on its own connection.
  registry.registerEngineFactory(std::make_shared<RuntimeEngineFactory>(
      EngineClass::Transformer, "transformer",
      std::map<std::string, RuntimeMapping>{
          {"intuition-transformer",
           mapping({{"perception_context", "embedding"}, {"memory_context", "embedding"}},
                   {output("intent", "embedding", "intent-topdown"),
                    output("memory_query", "embedding", "transformer-memory-query")})}},
      [model](const EngineSpec& engine) { return createTransformerRuntime(model, engine); },
      executeCapability(evidence)));
  // makeExampleDpshRuntime already takes an EngineSpec, so it is passed directly rather than
  // wrapped in a lambda.
  registry.registerEngineFactory(std::make_shared<RuntimeEngineFactory>(
      EngineClass::Dpsh, "dpsh",
      std::map<std::string, RuntimeMapping>{
          {"temporal-dpsh",
           mapping({{"top_down", "top_down"}},
                   {output("salience", "salience", "salience-feedback")})}},
      makeExampleDpshRuntime, executeCapability(evidence)));
  // Parameters are keyed by the adapter id used in the spec and on the intent-topdown connection.
  registry.registerAdapterFactory(std::make_shared<SchemaAdapterFactory>(
      AdapterKind::Linear,
      std::map<std::string, AdapterParameters>{{"intent-to-scalar", makeMeanProgram()}}));

  const ResolvedManifest manifest = registry.resolve(system);
  // Instantiation gets the same store that the bus and scheduler use below.
  RunningSystem running = registry.instantiate(manifest, &store);

  SerialMessageBus bus(system, &store);

  const std::uint64_t systemHash = hashSystemSpec(system);
  // The recorder is tied to both the spec hash and the manifest hash. A trace that loses events
  // reports incomplete, and runWasComplete then fails.
  TraceRecorder recorder(/*capacity=*/512, TraceRecorder::kSaturate, systemHash,
                         manifest.manifestHash, "orchestration");
  SerialLogicalScheduler scheduler(system, &bus, engineBindings(running), /*zeroTimeLimit=*/128,
                                   adapterBindings(running), &store, &recorder,
                                   manifest.manifestHash);

  WorkItem initial;
  // This is the only item scheduled here. Its epoch comes from the running instance, so it refers
  // to the instantiated pelorin-sync.
  initial.token = 1;
  initial.modelTime = 0;
  initial.engine = "pelorin-sync";
  initial.engineEpoch = running.engineEpoch("pelorin-sync");
  initial.kind = static_cast<std::uint8_t>(WorkKind::External);
  initial.key = "initial-percept";
  initial.sequence = 0;
  scheduler.schedule(std::move(initial));

  RunSummary summary;
  // runWasComplete demands at least 9 commits from this run to model time 9.
  summary.commits = scheduler.runUntil(9);
  summary.manifestHash = manifest.manifestHash;
  summary.traceEvents = recorder.events().size();
  summary.traceComplete = recorder.complete();
  // Engines are listed in spec order, which is also the order printSummary prints them.
  for (const EngineSpec& engine : system.engines) {
    summary.engines.push_back(EngineSummary{engine.id, running.engine(engine.id).stats()});
  }
  return summary;
}

void printSummary(std::ostream& out, const RunSummary& summary) {
  // Two header lines, then one line per engine: six lines for the four engines. traceComplete is
  // not printed.
  out << "Composite Nivora example\n";
  out << "manifest=" << summary.manifestHash << " commits=" << summary.commits
      << " trace_events=" << summary.traceEvents << "\n";
  for (const EngineSummary& engine : summary.engines) {
    out << engine.id << " executions=" << engine.stats.executions
        << " inputs=" << engine.stats.inputs << " outputs=" << engine.stats.outputs << "\n";
  }
}

bool runWasComplete(const RunSummary& summary) {
  // Example: a complete trace with 12 events and 9 commits passes this check, and the verdict then
  // rests on memory-engine's input count.
  if (!summary.traceComplete || summary.traceEvents < summary.commits || summary.commits < 9) {
    return false;
  }
  for (const EngineSummary& engine : summary.engines) {
    // Returns at the first memory-engine entry; without such an entry the run counts as
    // incomplete.
    if (engine.id == "memory-engine") return engine.stats.inputs > 0;
  }
  return false;
}

}  // namespace Pelorin::Apps::CompositeExample
