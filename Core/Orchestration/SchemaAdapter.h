#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Core/Orchestration/Adapter.h"

// The adapters of this system: element-type casts, reshapes, linear maps,
// two-layer networks, token-embedding lookups and temporal pooling, all
// computed in f64 between the decode of the input and the encode of the output.
namespace Pelorin::Core::Orchestration {

// A named adapter program. The layout of each list depends on the kind:
// Linear w1 = outputs x inputs (row-major), b1 = empty or outputs;
// Mlp w1 = hidden x inputs, b1 = hidden, w2 = outputs x hidden, b2 = outputs;
// TokenEmbedding w1 = one row of `outputs` values per token.
struct AdapterParameters {
  std::vector<double> w1;
  std::vector<double> b1;
  std::vector<double> w2;
  std::vector<double> b2;
  std::int64_t window = 0;   // TemporalPooling, in model-time units
  std::uint8_t pooling = 0;  // 0 mean, 2 maximum, anything else sum
  std::uint8_t trainable = 0;

  bool operator==(const AdapterParameters&) const = default;
};

// Decimal hash64 of the bytes of w1, b1, w2, b2 (each value as 8 LE bytes).
std::string adapterWeightHash(const AdapterParameters& parameters);

inline constexpr char kSchemaAdapterSnapshotMagic[] = "NIVORA-SCHEMA-ADAPTER-1";

class SchemaAdapter final : public IAdapter {
 public:
  // Throws std::invalid_argument when the spec and the parameters do not
  // form a usable adapter of the spec's kind and variant.
  SchemaAdapter(AdapterSpec spec, AdapterParameters parameters);

  AdapterDescriptor descriptor() const override { return descriptor_; }
  std::vector<PortSpec> ports() const override { return descriptor_.ports; }
  void start(std::uint64_t epoch) override;
  void stop() noexcept override { running_ = false; }
  // Throws std::logic_error when stopped or for another epoch,
  // std::invalid_argument when the input does not match the input port.
  AdapterResult execute(const PayloadHandle& input, const AdapterContext& context) override;
  double train(const TrainingExample& example) override;
  Bytes snapshot() const override;
  // Throws std::invalid_argument and changes nothing on any fault.
  void restore(std::span<const std::uint8_t> bytes) override;
  std::uint64_t parameterCount() const override;

  const std::string& weightHash() const noexcept { return weightHash_; }
  const AdapterParameters& parameters() const noexcept { return parameters_; }
  const AdapterSpec& spec() const noexcept { return spec_; }
  std::uint64_t epoch() const noexcept { return epoch_; }
  bool running() const noexcept { return running_; }

 private:
  std::vector<double> run(const std::vector<double>& x, std::int64_t t);
  std::vector<double> runKind(const std::vector<double>& x, std::int64_t t);
  std::vector<double> hiddenLayer(const std::vector<double>& x) const;

  AdapterSpec spec_;
  AdapterParameters parameters_;
  AdapterDescriptor descriptor_;
  std::uint64_t epoch_ = 0;
  bool running_ = false;
  std::int64_t poolBucket_ = std::numeric_limits<std::int64_t>::min();
  std::vector<std::vector<double>> poolHistory_;
  std::string weightHash_;
  std::size_t inputCount_ = 0;
  std::size_t outputCount_ = 0;
};

class SchemaAdapterFactory final : public IAdapterFactory {
 public:
  SchemaAdapterFactory(AdapterKind kind, std::map<std::string, AdapterParameters> programs);

  AdapterDescriptor descriptor() const override { return descriptor_; }
  ProbeEvidence probe(const std::string& capability) const override;
  // Ignores the context slot. Throws std::invalid_argument for another kind
  // or an adapter id without a program.
  std::unique_ptr<IAdapter> create(const AdapterSpec& spec,
                                   AdapterContext* const* context) override;

 private:
  AdapterDescriptor descriptor_;
  std::map<std::string, AdapterParameters> programs_;
};

}  // namespace Pelorin::Core::Orchestration
