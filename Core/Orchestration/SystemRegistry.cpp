/*
 * Turns a validated SystemSpec into a resolved manifest, and then into a running system. `resolve`
 * walks engines and then adapters in the order `sortedById` gives. For each it finds the factory
 * registered for the spec's kind, checks the descriptor's kind and version, probes every required
 * capability against the declared evidence, hashes a canonical text of the result and freezes the
 * registry. `instantiate` accepts a manifest only after the registry is frozen and while its hash
 * still matches. It re-checks every factory's descriptor and probes before creating anything, then
 * creates and starts the engines and then the adapters, each with a new epoch. RunningSystem owns
 * what was started, through State.
 */
#include "Core/Orchestration/SystemRegistry.h"

#include <stdexcept>
#include <utility>

#include "Core/Common/Hash.h"
#include "Core/Orchestration/OrchestrationIr.h"
#include "Core/Orchestration/SystemValidation.h"

namespace Pelorin::Core::Orchestration {

namespace {

std::string decimal(std::uint64_t v) { return std::to_string(v); }

// Fields are joined with ':' in a fixed order; both the declared and the probed lists use this
// form.
std::string evidenceText(const ProbeEvidence& e) {
  return decimal(e.state) + ":" + e.tool + ":" + decimal(e.version) + ":" + e.suite;
}

// For example, port "in", direction 0, schema "s", dtype 1, clock 0, shape {2, 3} and no embedding
// space give "in:0:s:1:0[2,3,];embedding=-;".
void appendPortText(std::string& out, const PortSpec& port) {
  out += port.id + ":" + decimal(port.direction) + ":" + port.schema + ":" +
         decimal(static_cast<std::uint8_t>(port.dtype)) + ":" + decimal(port.clock) + "[";
  for (std::uint64_t extent : port.shape) out += decimal(extent) + ",";
  out += "];embedding=";
  out += port.embeddingSpace ? port.embeddingSpace->id : std::string("-");
  out += ";";
}

// Declared entries are prefixed "C:" and probed ones "R:". std::map iterates by key, so the text
// does not depend on insertion order.
void appendEvidenceLists(std::string& out, const std::map<std::string, ProbeEvidence>& declared,
                         const std::map<std::string, ProbeEvidence>& resolved) {
  for (const auto& [name, e] : declared) out += "C:" + name + "=" + evidenceText(e) + ";";
  for (const auto& [name, e] : resolved) out += "R:" + name + "=" + evidenceText(e) + ";";
}

// Checks one required capability against the declared and the probed evidence.
void checkEvidence(const std::string& owner, const std::string& name,
                   const std::map<std::string, ProbeEvidence>& declared,
                   const ProbeEvidence& probed) {
  // The checks run in order (declared, runtime_verified, complete, equal to the declaration), and
  // the first one that fails decides the message.
  const std::string text = owner + " capability '" + name + "'";
  const auto found = declared.find(name);
  if (found == declared.end()) throw std::invalid_argument(text + " is missing from descriptor");
  if (probed.state != ProbeEvidence::kRuntimeVerified) {
    throw std::invalid_argument(text + " is not runtime_verified");
  }
  if (!probed.isComplete()) throw std::invalid_argument(text + " has incomplete probe evidence");
  if (!(found->second == probed)) {
    throw std::invalid_argument(text + " has stale or mismatched probe evidence");
  }
}

}  // namespace

// Starts with the system hash, then lists each engine and adapter in manifest order. `resolve` and
// `instantiate` both hash this text, so a change to any field it includes makes `instantiate`
// reject the manifest.
std::string canonicalManifestText(const ResolvedManifest& manifest) {
  std::string out = decimal(hashSystemSpec(manifest.system)) + ";";
  for (const ResolvedEngine& e : manifest.engines) {
    const EngineDescriptor& d = e.descriptor;
    out += "E:" + e.spec.id + ":" + d.type + ":" + decimal(d.semanticApiVersion) + ":" +
           decimal(static_cast<std::uint8_t>(d.kind)) + ":" + (d.descriptorFlag ? "1" : "0") + ";";
    for (DType dtype : d.dtypes) out += "D:" + decimal(static_cast<std::uint8_t>(dtype)) + ";";
    for (const std::string& variant : d.variants) out += "V:" + variant + ";";
    for (const PortSpec& port : d.ports) appendPortText(out, port);
    appendEvidenceLists(out, d.capabilities, e.evidence);
  }
  for (const ResolvedAdapter& a : manifest.adapters) {
    const AdapterDescriptor& d = a.descriptor;
    out += "A:" + a.spec.id + ":" + d.type + ":" + decimal(d.version) + ":" +
           decimal(static_cast<std::uint8_t>(d.kind)) + ":" + (d.descriptorFlag ? "1" : "0") + ":" +
           decimal(d.lowRankOverlay) + ";";
    for (const PortSpec& port : d.ports) appendPortText(out, port);
    appendEvidenceLists(out, d.capabilities, a.evidence);
  }
  return out;
}

// ---- RunningSystem ----

struct RunningSystem::State {
  // Engines and adapters are pushed only after they start successfully, so these lists hold
  // started objects in start order.
  std::vector<RunningEngine> engines;
  std::vector<RunningAdapter> adapters;
  // Engine factories receive the address of this field, not its value.
  TensorStore* payloadStore = nullptr;
  // Adapter factories receive the address of this field; nothing in this file sets it, so it stays
  // null.
  AdapterContext* adapterContext = nullptr;
  // Starts at 1 and is taken once per started object, engines first. For example, two engines and
  // one adapter get epochs 1, 2 and 3.
  std::uint64_t nextEpoch = 1;

  // A linear search by spec id that returns the first match or throws std::out_of_range.
  const RunningEngine& engine(const std::string& id) const {
    for (const RunningEngine& e : engines) {
      if (e.resolved.spec.id == id) return e;
    }
    throw std::out_of_range("unknown running engine '" + id + "'");
  }
  const RunningAdapter& adapter(const std::string& id) const {
    for (const RunningAdapter& a : adapters) {
      if (a.resolved.spec.id == id) return a;
    }
    throw std::out_of_range("unknown running adapter '" + id + "'");
  }

  // Stops adapters in reverse start order, then engines in reverse, and skips entries with no
  // object. The explicit clears destroy adapters before engines.
  ~State() {
    for (auto it = adapters.rbegin(); it != adapters.rend(); ++it) {
      if (it->adapter) it->adapter->stop();
    }
    for (auto it = engines.rbegin(); it != engines.rend(); ++it) {
      if (it->engine) it->engine->stop();
    }
    adapters.clear();
    engines.clear();
  }
};

RunningSystem::RunningSystem(std::unique_ptr<State> state) : state_(std::move(state)) {}
RunningSystem::RunningSystem(RunningSystem&& other) noexcept = default;
// The state being replaced is destroyed here, which stops its adapters and engines.
RunningSystem& RunningSystem::operator=(RunningSystem&& other) noexcept {
  state_ = std::move(other.state_);
  return *this;
}
RunningSystem::~RunningSystem() = default;

// Every accessor goes through this check, so using a moved-from system throws std::logic_error
// instead of dereferencing null.
const RunningSystem::State& RunningSystem::state() const {
  if (!state_) throw std::logic_error("running system was moved from");
  return *state_;
}

IEngine& RunningSystem::engine(const std::string& id) const { return *state().engine(id).engine; }

std::uint64_t RunningSystem::engineEpoch(const std::string& id) const {
  return state().engine(id).epoch;
}

IAdapter& RunningSystem::adapter(const std::string& id) const {
  return *state().adapter(id).adapter;
}

std::uint64_t RunningSystem::adapterEpoch(const std::string& id) const {
  return state().adapter(id).epoch;
}

const std::vector<RunningEngine>& RunningSystem::engines() const { return state().engines; }
const std::vector<RunningAdapter>& RunningSystem::adapters() const { return state().adapters; }

// ---- SystemRegistry ----

void SystemRegistry::registerEngineFactory(std::shared_ptr<IEngineFactory> factory) {
  // `frozen_` is set only by a successful `resolve`.
  if (frozen_) throw std::logic_error("registry is immutable after resolve");
  if (!factory) throw std::invalid_argument("cannot register null engine factory");
  const EngineDescriptor d = factory->descriptor();
  if (d.type.empty() || d.semanticApiVersion == 0) {
    throw std::invalid_argument("engine descriptor has invalid identity/version");
  }
  // Both the kind and the type name must be new, so each kind maps to exactly one factory and each
  // type name to one kind.
  if (engineFactories_.count(d.kind) != 0 || engineTypes_.count(d.type) != 0) {
    throw std::invalid_argument("duplicate engine type registration: " + d.type);
  }
  engineTypes_.insert(d.type);
  engineFactories_.emplace(d.kind, std::move(factory));
}

void SystemRegistry::registerAdapterFactory(std::shared_ptr<IAdapterFactory> factory) {
  if (frozen_) throw std::logic_error("registry is immutable after resolve");
  if (!factory) throw std::invalid_argument("cannot register null adapter factory");
  const AdapterDescriptor d = factory->descriptor();
  // A descriptor with a non-zero lowRankOverlay is refused outright.
  if (d.type.empty() || d.version == 0 || d.lowRankOverlay != 0) {
    throw std::invalid_argument(
        "adapter descriptor has invalid identity/version or is a LoRA overlay");
  }
  if (adapterFactories_.count(d.kind) != 0 || adapterTypes_.count(d.type) != 0) {
    throw std::invalid_argument("duplicate adapter type registration: " + d.type);
  }
  adapterTypes_.insert(d.type);
  adapterFactories_.emplace(d.kind, std::move(factory));
}

ResolvedManifest SystemRegistry::resolve(const SystemSpec& system) {
  // Validation runs before any factory is consulted; the manifest keeps a full copy of the spec.
  requireValid(system);
  ResolvedManifest manifest;
  manifest.system = system;

  for (const EngineSpec* spec : sortedById(system.engines)) {
    const auto found = engineFactories_.find(spec->kind);
    if (found == engineFactories_.end()) {
      throw std::invalid_argument("missing engine factory for '" + spec->id + "'");
    }
    ResolvedEngine resolved;
    resolved.spec = *spec;
    resolved.descriptor = found->second->descriptor();
    // Factories are looked up by kind, so the kind check catches a factory whose descriptor
    // reports a different kind than it was registered under.
    if (resolved.descriptor.kind != spec->kind ||
        resolved.descriptor.semanticApiVersion != spec->semanticApiVersion) {
      throw std::invalid_argument("engine '" + spec->id + "' semantic API version/type mismatch");
    }
    for (const std::string& capability : spec->requiredCapabilities) {
      // Each required capability is probed exactly once per resolve. The recorded evidence is what
      // `instantiate` later requires a fresh probe to equal.
      const ProbeEvidence probed = found->second->probe(capability);
      checkEvidence("engine '" + spec->id + "'", capability, resolved.descriptor.capabilities,
                    probed);
      // For a capability listed twice, emplace keeps the first entry.
      resolved.evidence.emplace(capability, probed);
    }
    manifest.engines.push_back(std::move(resolved));
  }

  for (const AdapterSpec* spec : sortedById(system.adapters)) {
    const auto found = adapterFactories_.find(spec->kind);
    if (found == adapterFactories_.end()) {
      throw std::invalid_argument("missing adapter factory for '" + spec->id + "'");
    }
    ResolvedAdapter resolved;
    resolved.spec = *spec;
    resolved.descriptor = found->second->descriptor();
    if (resolved.descriptor.kind != spec->kind ||
        resolved.descriptor.version != spec->semanticApiVersion) {
      throw std::invalid_argument("adapter '" + spec->id + "' semantic API version/type mismatch");
    }
    for (const std::string& capability : spec->requiredCapabilities) {
      const ProbeEvidence probed = found->second->probe(capability);
      checkEvidence("adapter '" + spec->id + "'", capability, resolved.descriptor.capabilities,
                    probed);
      resolved.evidence.emplace(capability, probed);
    }
    manifest.adapters.push_back(std::move(resolved));
  }

  // The registry freezes only after every engine and adapter resolved, so a throw anywhere above
  // leaves registration open.
  manifest.manifestHash = hash64(canonicalManifestText(manifest));
  frozen_ = true;
  return manifest;
}

RunningSystem SystemRegistry::instantiate(const ResolvedManifest& manifest,
                                          TensorStore* payloadStore) {
  if (!frozen_ || manifest.manifestHash != hash64(canonicalManifestText(manifest))) {
    throw std::invalid_argument("resolved system manifest is stale or was mutated");
  }
  // Nothing is created until every factory still declares and proves what it did.
  for (const ResolvedEngine& e : manifest.engines) {
    // at() throws std::out_of_range if the manifest names a kind this registry never registered.
    const auto& factory = engineFactories_.at(e.spec.kind);
    if (!(factory->descriptor() == e.descriptor)) {
      throw std::invalid_argument("engine factory changed after resolve: " + e.spec.id);
    }
    for (const auto& [name, evidence] : e.evidence) {
      if (!(factory->probe(name) == evidence)) {
        throw std::invalid_argument("engine probe evidence changed after resolve: " + e.spec.id +
                                    "." + name);
      }
    }
  }
  for (const ResolvedAdapter& a : manifest.adapters) {
    const auto& factory = adapterFactories_.at(a.spec.kind);
    if (!(factory->descriptor() == a.descriptor)) {
      throw std::invalid_argument("adapter factory changed after resolve: " + a.spec.id);
    }
    for (const auto& [name, evidence] : a.evidence) {
      if (!(factory->probe(name) == evidence)) {
        throw std::invalid_argument("adapter probe evidence changed after resolve: " + a.spec.id +
                                    "." + name);
      }
    }
  }

  // A failure below destroys `state`, which stops whatever was started.
  auto state = std::make_unique<RunningSystem::State>();
  state->payloadStore = payloadStore;
  for (const ResolvedEngine& e : manifest.engines) {
    const std::shared_ptr<IEngineFactory>& factory = engineFactories_.at(e.spec.kind);
    // A null result is reported the same way as a descriptor or port mismatch.
    std::unique_ptr<IEngine> engine = factory->create(e.spec, &state->payloadStore);
    if (!engine) {
      throw std::runtime_error("live engine descriptor/ports differ from resolved graph: " +
                               e.spec.id);
    }
    const EngineDescriptor live = engine->descriptor();
    // The live engine must report the resolved kind and version, and ports equal to those in the
    // spec.
    if (live.kind != e.descriptor.kind ||
        live.semanticApiVersion != e.descriptor.semanticApiVersion ||
        engine->ports() != e.spec.ports) {
      throw std::runtime_error("live engine descriptor/ports differ from resolved graph: " +
                               e.spec.id);
    }
    // The epoch is taken before start, so a failed start still uses up its number, although the
    // whole state is discarded when the exception propagates.
    const std::uint64_t epoch = state->nextEpoch++;
    try {
      engine->start(epoch);
    } catch (...) {
      // The object that failed to start is not yet in the state, so it is stopped here before
      // rethrowing.
      engine->stop();
      throw;
    }
    state->engines.push_back(RunningEngine{e, factory, std::move(engine), epoch});
  }
  for (const ResolvedAdapter& a : manifest.adapters) {
    const std::shared_ptr<IAdapterFactory>& factory = adapterFactories_.at(a.spec.kind);
    std::unique_ptr<IAdapter> adapter = factory->create(a.spec, &state->adapterContext);
    bool matches = false;
    if (adapter) {
      const AdapterDescriptor live = adapter->descriptor();
      const std::vector<PortSpec> ports = adapter->ports();
      // An adapter must report exactly two ports, with input first and output second.
      matches = live.kind == a.descriptor.kind && live.version == a.descriptor.version &&
                ports.size() == 2 && ports[0] == a.spec.input && ports[1] == a.spec.output;
    }
    if (!matches) {
      throw std::runtime_error("live adapter descriptor differs from resolved graph: " + a.spec.id);
    }
    const std::uint64_t epoch = state->nextEpoch++;
    try {
      adapter->start(epoch);
    } catch (...) {
      adapter->stop();
      throw;
    }
    state->adapters.push_back(RunningAdapter{a, factory, std::move(adapter), epoch});
  }
  // Only a fully started system gets here; ownership of the state passes to the RunningSystem.
  return RunningSystem(std::move(state));
}

}  // namespace Pelorin::Core::Orchestration
