#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Core/Orchestration/Adapter.h"
#include "Core/Orchestration/Descriptors.h"
#include "Core/Orchestration/Engine.h"
#include "Core/Orchestration/SystemSpec.h"

// Binds a system description to the factories that will run it: resolution
// checks versions and capability evidence and records them in a hashed
// manifest; instantiation re-checks the manifest and creates, checks and
// starts every engine and adapter.
namespace Pelorin::Core::Orchestration {

struct ResolvedEngine {
  EngineSpec spec;
  EngineDescriptor descriptor;
  std::map<std::string, ProbeEvidence> evidence;

  bool operator==(const ResolvedEngine&) const = default;
};

struct ResolvedAdapter {
  AdapterSpec spec;
  AdapterDescriptor descriptor;
  std::map<std::string, ProbeEvidence> evidence;

  bool operator==(const ResolvedAdapter&) const = default;
};

struct ResolvedManifest {
  SystemSpec system;
  std::vector<ResolvedEngine> engines;    // ascending by engine id
  std::vector<ResolvedAdapter> adapters;  // ascending by adapter id
  std::uint64_t manifestHash = 0;         // hash64 of canonicalManifestText

  bool operator==(const ResolvedManifest&) const = default;
};

// The one-line canonical text of a manifest (system hash, then every engine
// and adapter with its descriptor and evidence). Only ever hashed.
std::string canonicalManifestText(const ResolvedManifest& manifest);

struct RunningEngine {
  ResolvedEngine resolved;
  std::shared_ptr<IEngineFactory> factory;
  std::unique_ptr<IEngine> engine;
  std::uint64_t epoch = 0;
};

struct RunningAdapter {
  ResolvedAdapter resolved;
  std::shared_ptr<IAdapterFactory> factory;
  std::unique_ptr<IAdapter> adapter;
  std::uint64_t epoch = 0;
};

// Owns the live engines and adapters of one system. Destroying it stops the
// adapters (last to first), then the engines (last to first), then destroys them.
class RunningSystem {
 public:
  RunningSystem(RunningSystem&&) noexcept;
  RunningSystem& operator=(RunningSystem&&) noexcept;
  RunningSystem(const RunningSystem&) = delete;
  RunningSystem& operator=(const RunningSystem&) = delete;
  ~RunningSystem();

  // Lookups by spec id; std::out_of_range for an unknown id.
  IEngine& engine(const std::string& id) const;
  std::uint64_t engineEpoch(const std::string& id) const;
  IAdapter& adapter(const std::string& id) const;
  std::uint64_t adapterEpoch(const std::string& id) const;

  const std::vector<RunningEngine>& engines() const;
  const std::vector<RunningAdapter>& adapters() const;

 private:
  friend class SystemRegistry;
  struct State;
  explicit RunningSystem(std::unique_ptr<State> state);
  const State& state() const;

  std::unique_ptr<State> state_;
};

class SystemRegistry {
 public:
  SystemRegistry() = default;
  SystemRegistry(const SystemRegistry&) = delete;
  SystemRegistry& operator=(const SystemRegistry&) = delete;

  // One factory per kind and per descriptor type; closed after the first
  // successful resolve (std::logic_error). Bad factories: std::invalid_argument.
  void registerEngineFactory(std::shared_ptr<IEngineFactory> factory);
  void registerAdapterFactory(std::shared_ptr<IAdapterFactory> factory);

  // Validates the description, picks a factory for every engine and adapter
  // and checks its version and evidence. Throws std::invalid_argument and
  // leaves the registry unchanged on any failure.
  ResolvedManifest resolve(const SystemSpec& system);

  // Re-checks the manifest, the factories and their evidence, then creates
  // and starts everything with epochs 1, 2, ... (engines, then adapters, in
  // manifest order). On failure everything already started is stopped.
  // `payloadStore` is handed to engine factories through the running system's slot.
  RunningSystem instantiate(const ResolvedManifest& manifest, TensorStore* payloadStore);

  bool frozen() const noexcept { return frozen_; }

 private:
  bool frozen_ = false;
  std::map<EngineClass, std::shared_ptr<IEngineFactory>> engineFactories_;
  std::map<AdapterKind, std::shared_ptr<IAdapterFactory>> adapterFactories_;
  std::set<std::string> engineTypes_;
  std::set<std::string> adapterTypes_;
};

}  // namespace Pelorin::Core::Orchestration
