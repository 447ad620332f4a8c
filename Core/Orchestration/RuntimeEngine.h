#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Orchestration/Engine.h"
#include "Core/Runtime/IRuntime.h"

// Bridges an engine-neutral IRuntime to the transactional IEngine: model time
// is mapped to the runtime's clock, delivered payloads become injected
// inputs, mapped output regions become sealed payloads, and abort restores
// the runtime snapshot taken before the step.
namespace Pelorin::Core::Orchestration {

struct OutputBinding {
  std::string port;        // output port id
  std::string region;      // runtime region name
  std::string connection;  // connection its messages go out on

  bool operator==(const OutputBinding&) const = default;
};

// runtime time = runtimeOrigin + ratio * (model time - modelOrigin) / grid.
struct RuntimeMapping {
  std::int64_t modelOrigin = 0;
  std::int64_t runtimeOrigin = 0;
  std::uint64_t ratio = 1;
  std::uint64_t grid = 1;
  std::map<std::string, std::string> inputs;  // input port id -> runtime channel
  std::vector<OutputBinding> outputs;         // in publication order

  bool operator==(const RuntimeMapping&) const = default;
};

// Exact integer mapping of model time `t` to runtime time. Throws
// std::invalid_argument for a bad mapping, a time before the origin or off
// the grid, std::overflow_error when the result does not fit.
std::int64_t mapTime(const RuntimeMapping& mapping, std::int64_t t);

inline constexpr char kRuntimeEngineSnapshotMagic[] = "NORTENG1";
inline constexpr std::size_t kRuntimeEngineHeaderSize = 40;

class RuntimeEngine final : public IEngine {
 public:
  // `store` is not owned and must outlive the engine. Throws
  // std::invalid_argument for a null runtime or a mapping that names a port
  // the spec lacks (inputs must be direction 0, outputs direction 1).
  RuntimeEngine(EngineSpec spec, EngineDescriptor descriptor, RuntimeMapping mapping,
                std::unique_ptr<Runtime::IRuntime> runtime, TensorStore* store);

  EngineDescriptor descriptor() const override { return descriptor_; }
  std::vector<PortSpec> ports() const override { return spec_.ports; }
  void start(std::uint64_t epoch) override;
  // Drops prepared work (its output payloads are released) without rolling
  // the runtime back.
  void stop() noexcept override;
  PreparedWork prepare(const WorkItem& work) override;
  // The delivered input payload is released here, not in prepare(), so that a
  // delivery put back after an abort still finds its payload.
  void commit(std::uint64_t token) noexcept override;
  void abort(std::uint64_t token) noexcept override;
  // "NORTENG1", the four statistics, then the runtime's own snapshot.
  Bytes snapshot() const override;
  // Either succeeds or throws with the runtime and statistics unchanged.
  void restore(std::span<const std::uint8_t> bytes) override;
  EngineStats stats() const override { return stats_; }
  std::vector<ExecutionRecord> executionLog() const override { return log_; }

  const EngineSpec& spec() const noexcept { return spec_; }
  std::uint64_t epoch() const noexcept { return epoch_; }
  bool started() const noexcept { return started_; }
  bool prepared() const noexcept { return prepared_; }

 private:
  void rollback() noexcept;
  void releaseOutputs() noexcept;
  const PortSpec* findPort(const std::string& id, std::uint8_t direction) const;

  EngineSpec spec_;
  EngineDescriptor descriptor_;
  RuntimeMapping mapping_;
  std::unique_ptr<Runtime::IRuntime> runtime_;
  TensorStore* store_;
  const std::string provenance_;  // "engine:<id>:<implementation>", on every output
  std::vector<float> values_;     // one port's values, reused from step to step
  std::uint64_t epoch_ = 0;
  bool started_ = false;
  EngineStats stats_;
  std::uint64_t pendingToken_ = 0;
  bool prepared_ = false;
  Bytes savedSnapshot_;
  EngineStats savedStats_;
  std::vector<PayloadHandle> outputPayloads_;
  std::optional<ExecutionRecord> pendingRecord_;
  std::optional<PayloadHandle> pendingInput_;  // consumed when the work commits
  std::vector<ExecutionRecord> log_;
};

class RuntimeEngineFactory final : public IEngineFactory {
 public:
  using Creator = std::function<std::unique_ptr<Runtime::IRuntime>(const EngineSpec&)>;

  // Throws std::invalid_argument for an empty creator or type name.
  RuntimeEngineFactory(EngineClass kind, std::string typeName,
                       std::map<std::string, RuntimeMapping> mappings, Creator creator,
                       std::map<std::string, ProbeEvidence> capabilities);

  EngineDescriptor descriptor() const override { return descriptor_; }
  // The declared evidence; state 3 for an undeclared capability.
  ProbeEvidence probe(const std::string& capability) const override;
  std::unique_ptr<IEngine> create(const EngineSpec& spec,
                                  TensorStore* const* payloadStore) override;

 private:
  EngineDescriptor descriptor_;
  std::map<std::string, RuntimeMapping> mappings_;
  Creator creator_;
};

}  // namespace Pelorin::Core::Orchestration
