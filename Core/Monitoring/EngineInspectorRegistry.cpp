/*
 * Holds the catalogue of inspectors, each a definition of panels and fields plus a reader, and
 * maps each engine to the inspector its capability set selects. defaults builds the built-in
 * inspectors from the panel tables; registerInspector validates and adds definitions,
 * selectInspector picks the largest satisfied requirement, and bindEngine stores that choice with
 * an optional engine-specific reader. binding then runs a reader to produce an inspection, inspect
 * renders it against the chosen definition, and catalogJson and bindingsJson list both maps in
 * ascending key order. The choice is made at bind time, so inspectors must be registered before
 * the engines that should use them are bound.
 */
#include "Core/Monitoring/EngineInspectorRegistry.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Core/Monitoring/JsonText.h"

namespace Pelorin::Core::Monitoring {

namespace {

// The fallback chosen when no other inspector's requirements are met; selectInspector never weighs
// it as a candidate.
constexpr std::string_view kGenericInspectorId = "generic";

// Shorthand for every quoted string written by the two listings.
void appendString(std::string& out, std::string_view text) {
  appendQuotedJson(out, text, JsonEscapeStyle::Compact);
}

// registerInspector rejects a panel without an id or a field without a key, so any entry added to
// these tables must fill both.
std::vector<InspectorPanel> syncPanels() {
  using K = InspectorFieldKind;
  return {
      {"io",
       "I/O contract",
       {{"ports.input", "Input ports", K::text, ""},
        {"ports.output", "Output ports", K::text, ""},
        {"io.inputs", "Messages consumed", K::counter, ""},
        {"io.outputs", "Messages produced", K::counter, ""}}},
      {"regions",
       "Regions & workspace",
       {{"regions", "Regions", K::counter, ""},
        {"region.perception", "Perception state", K::text, "Vector/1"},
        {"region.response", "Response state", K::text, "Vector/1"},
        {"workspace.winner", "Workspace winner", K::text, ""},
        {"workspace.salience", "Salience", K::gauge, ""}}},
  };
}

// Each table is built afresh on every call and returned by value, so each registry made by
// defaults owns its own copy.
std::vector<InspectorPanel> dpshPanels() {
  using K = InspectorFieldKind;
  return {
      {"scheduler",
       "Model time & queue",
       {{"model_time_ns", "Model time", K::duration, "ns"},
        {"queue.depth", "Queue depth", K::gauge, "events"},
        {"scheduler.executions", "Window executions", K::counter, ""},
        {"spikes.total", "Spikes / outputs", K::counter, ""}}},
      {"substrate",
       "Neuron substrate",
       {{"neurons.total", "Neurons", K::counter, ""},
        {"synapses.total", "Synapses", K::counter, ""},
        {"delay.minimum_ns", "Minimum delay", K::duration, "ns"},
        {"firing.mode", "Firing mode", K::text, ""},
        {"input.top_down", "Top-down input", K::text, "Control/1"},
        {"output.salience", "Salience output", K::text, "Vector/1"}}},
      {"learning",
       "Plasticity",
       {{"plasticity.enabled", "Enabled", K::boolean, ""},
        {"weights.changed", "Weight changes", K::counter, ""}}},
  };
}

std::vector<InspectorPanel> transformerPanels() {
  using K = InspectorFieldKind;
  return {
      {"architecture",
       "Model architecture",
       {{"model.layers", "Layers", K::counter, ""},
        {"model.dimension", "Model width", K::counter, ""},
        {"model.ffn_dimension", "FFN width", K::counter, ""},
        {"model.attention_heads", "Attention heads", K::counter, ""},
        {"model.vocabulary", "Vocabulary", K::counter, "tokens"},
        {"model.parameters", "Parameters", K::counter, ""}}},
      {"context",
       "Context & tokens",
       {{"context.used", "Used context", K::gauge, "tokens"},
        {"context.capacity", "Context capacity", K::gauge, "tokens"},
        {"tokens.generated", "Generated", K::counter, "tokens"},
        {"input.perception", "Perception input", K::text, "Vector/1"},
        {"input.memory", "Memory context input", K::text, "Vector/1"},
        {"output.intent", "Intent output", K::text, "Vector/1"},
        {"output.memory_query", "Memory query output", K::text, "Vector/1"}}},
      {"storage",
       "KV, adapters & checkpoint",
       {{"kv.bytes", "KV cache", K::bytes, "B"},
        {"precision.weights", "Weight precision", K::text, ""},
        {"lora.adapter", "LoRA adapter", K::text, ""},
        {"checkpoint", "Checkpoint", K::text, ""}}},
      {"training",
       "Training",
       {{"learning.state", "State", K::text, ""},
        {"learning.steps", "Steps", K::counter, ""},
        {"learning.loss.before", "Loss before", K::gauge, ""},
        {"learning.loss.after", "Loss after", K::gauge, ""},
        {"learning.gradient_norm", "Gradient norm", K::gauge, ""},
        {"learning.rate", "Learning rate", K::gauge, ""},
        {"learning.model_hash", "Model hash", K::text, ""}}},
  };
}

std::vector<InspectorPanel> memoryPanels() {
  using K = InspectorFieldKind;
  return {
      {"memory",
       "Spaces & recall",
       {{"lanes", "Lanes", K::counter, ""},
        {"spaces", "Spaces", K::counter, ""},
        {"recall.hits", "Recall hits", K::counter, ""},
        {"recall.top_id", "Top result", K::text, ""},
        {"recall.top_score", "Top score", K::ratio, ""},
        {"recall.query", "Last query", K::text, "Vector/1"},
        {"recall.context", "Returned context", K::text, "Vector/1"},
        {"recall.latency_ns", "Recall latency", K::duration, "ns"}}},
      {"records",
       "Stored records",
       {{"memory.episodic", "Episodic records", K::counter, ""},
        {"memory.semantic", "Semantic records", K::counter, ""},
        {"memory.working", "Working records", K::counter, ""},
        {"memory.capacity", "Total capacity", K::counter, ""},
        {"memory.records", "Record preview", K::text, ""}}},
      {"safety",
       "Retrieval safety",
       {{"memory.session", "Session", K::text, ""},
        {"memory.cross_session", "Cross-session recall", K::boolean, ""},
        {"memory.embedding_space", "Embedding space", K::text, ""},
        {"memory.snapshot", "Snapshot", K::text, ""}}},
  };
}

}  // namespace

// Each built-in other than generic requires exactly one capability, so an engine with several ties
// at one and gets the smallest id: {inspect.dpsh, inspect.memory} selects dpsh. generic goes in
// first, with no capabilities or panels, as the fallback.
EngineInspectorRegistry EngineInspectorRegistry::defaults() {
  EngineInspectorRegistry registry;
  // One reader shared by all five built-ins; bindEngine can override it per engine.
  const InspectorReader base = makeBaseInspection;
  registry.registerInspector(makeInspectorDefinition("generic", "Generic engine", {}, {}), base);
  registry.registerInspector(
      makeInspectorDefinition("sync", "Synchronous neural engine", {"inspect.sync"}, syncPanels()),
      base);
  registry.registerInspector(
      makeInspectorDefinition("dpsh", "DPSH event engine", {"inspect.dpsh"}, dpshPanels()), base);
  registry.registerInspector(makeInspectorDefinition("transformer", "Transformer engine",
                                                     {"inspect.transformer"}, transformerPanels()),
                             base);
  registry.registerInspector(
      makeInspectorDefinition("memory", "Memory engine", {"inspect.memory"}, memoryPanels()), base);
  return registry;
}

void EngineInspectorRegistry::registerInspector(InspectorDefinition definition,
                                                InspectorReader reader) {
  // All validation happens before inspectors_ is touched, which is what leaves the registry
  // unchanged on every throw.
  if (definition.id.empty() || !reader) {
    throw std::invalid_argument("inspector requires id and reader");
  }
  for (const auto& panel : definition.panels) {
    if (panel.id.empty()) throw std::invalid_argument("inspector panel requires id");
    for (const auto& field : panel.fields) {
      if (field.key.empty()) throw std::invalid_argument("inspector field requires key");
    }
  }
  if (inspectors_.contains(definition.id)) throw std::invalid_argument("duplicate inspector id");
  // The key is copied before the definition is moved: emplace's arguments are evaluated in
  // unspecified order, so reading definition.id there could see a moved-from string.
  std::string id = definition.id;
  inspectors_.emplace(std::move(id), RegisteredInspector{std::move(definition), std::move(reader)});
}

std::string EngineInspectorRegistry::selectInspector(const CapabilitySet& capabilities) const {
  std::string_view chosen = kGenericInspectorId;
  std::size_t bestCount = 0;
  for (const auto& [id, entry] : inspectors_) {
    // Skipped so that generic is only ever the fallback, even if it is registered with
    // requirements.
    if (id == kGenericInspectorId) continue;
    const auto& required = entry.definition.requiredCapabilities;
    // Both sets share the same ordering, so inclusion is a single merge walk.
    const bool qualifies =
        std::includes(capabilities.begin(), capabilities.end(), required.begin(), required.end());
    // Strict > keeps the first qualifier at a given count, and the map runs in ascending id order,
    // so ties go to the smaller id. Any other inspector with no requirements qualifies at count 0
    // and so never beats generic.
    if (qualifies && required.size() > bestCount) {
      chosen = id;
      bestCount = required.size();
    }
  }
  return std::string(chosen);
}

void EngineInspectorRegistry::bindEngine(std::string engineId, CapabilitySet capabilities,
                                         InspectorReader reader) {
  if (engineId.empty()) throw std::invalid_argument("engine id is empty");
  // The chosen id is either a registered inspector or generic, so the check below can only fail
  // when generic itself is missing.
  std::string inspectorId = selectInspector(capabilities);
  if (!inspectors_.contains(inspectorId)) {
    throw std::logic_error("generic inspector is not registered");
  }
  // Rebinding replaces the earlier binding whole, reader included; an empty reader is stored as is
  // and resolved in binding().
  bindings_.insert_or_assign(
      std::move(engineId),
      EngineInspectorBinding{std::move(capabilities), std::move(inspectorId), std::move(reader)});
}

std::optional<EngineInspection> EngineInspectorRegistry::binding(std::string_view engineId) const {
  const auto bound = bindings_.find(engineId);
  if (bound == bindings_.end()) return std::nullopt;
  const auto inspector = inspectors_.find(bound->second.inspectorId);
  if (inspector == inspectors_.end()) throw std::logic_error("inspector binding is missing");
  // The engine's own reader wins; otherwise the inspector's is used, which registerInspector keeps
  // non-empty.
  const InspectorReader& reader =
      bound->second.reader ? bound->second.reader : inspector->second.reader;
  // The reader receives the caller's engineId; the two ids it sets are overwritten right after, so
  // its own values for them are discarded.
  EngineInspection inspection = reader(engineId);
  inspection.engine_id = bound->first;
  inspection.inspector_id = inspector->first;
  return inspection;
}

std::string EngineInspectorRegistry::inspect(const EngineInspection& inspection) const {
  const auto inspector = inspectors_.find(inspection.inspector_id);
  // Looks up by the inspection's own inspector_id, so an inspection carrying an id that is not
  // registered is refused.
  if (inspector == inspectors_.end()) throw std::invalid_argument("unknown inspector id");
  return inspection.toJson(inspector->second.definition);
}

std::string EngineInspectorRegistry::catalogJson() const {
  std::string out = "{\"schema\":";
  appendString(out, "nivora-inspector-catalog/1");
  out += ",\"inspectors\":[";
  bool first = true;
  // A comma goes before every element but the first; with no inspectors the array is empty.
  for (const auto& [id, entry] : inspectors_) {
    if (!first) out += ',';
    first = false;
    out += entry.definition.toJson();
  }
  out += "]}";
  return out;
}

std::string EngineInspectorRegistry::bindingsJson() const {
  std::string out = "{\"schema\":";
  appendString(out, "nivora-engine-inspector-bindings/1");
  out += ",\"engines\":[";
  bool first = true;
  for (const auto& [engineId, bound] : bindings_) {
    if (!first) out += ',';
    first = false;
    out += "{\"engine_id\":";
    appendString(out, engineId);
    out += ",\"inspector_id\":";
    appendString(out, bound.inspectorId);
    out += ",\"capabilities\":[";
    bool firstCapability = true;
    // Capabilities appear in the set's iteration order, as stored at binding time.
    for (const auto& capability : bound.capabilities) {
      if (!firstCapability) out += ',';
      firstCapability = false;
      appendString(out, capability);
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

}  // namespace Pelorin::Core::Monitoring
