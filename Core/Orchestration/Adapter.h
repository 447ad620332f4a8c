#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Orchestration/Descriptors.h"
#include "Core/Orchestration/Message.h"
#include "Core/Orchestration/SystemSpec.h"

// The interface of the converters that sit on connections.
namespace Pelorin::Core::Orchestration {

class TensorStore;

struct AdapterContext {
  TensorStore* store = nullptr;
  std::int64_t modelTime = 0;  // time of the work being routed
  std::uint64_t adapterEpoch = 0;
  std::vector<MessageId> causes;    // the message that caused the work, if any
  std::uint64_t producerEpoch = 0;  // 0: use adapterEpoch
};

struct AdapterProvenance {
  std::string adapterId;
  std::vector<MessageId> causes;
  std::string configHash;
  std::string weightHash;
  std::string inputSpace;   // embedding space id, empty without one
  std::string outputSpace;
  std::uint8_t variant = 0;

  bool operator==(const AdapterProvenance&) const = default;
};

struct AdapterResult {
  std::optional<PayloadHandle> payload;  // absent: the message is suppressed
  AdapterProvenance provenance;
};

struct TrainingExample {
  std::vector<double> input;
  std::vector<double> target;
  double rate = 0.0;
};

class IAdapter {
 public:
  virtual ~IAdapter() = default;

  virtual AdapterDescriptor descriptor() const = 0;
  // The input port, then the output port.
  virtual std::vector<PortSpec> ports() const = 0;
  virtual void start(std::uint64_t epoch) = 0;
  // Must tolerate an adapter that never started or already stopped.
  virtual void stop() noexcept = 0;
  // Converts `input` into a new sealed payload; the caller keeps owning `input`.
  virtual AdapterResult execute(const PayloadHandle& input, const AdapterContext& context) = 0;
  // One training step; returns the loss before the step.
  virtual double train(const TrainingExample& example) = 0;
  virtual Bytes snapshot() const = 0;
  virtual void restore(std::span<const std::uint8_t> bytes) = 0;
  virtual std::uint64_t parameterCount() const = 0;

 protected:
  IAdapter() = default;
  IAdapter(const IAdapter&) = default;
  IAdapter& operator=(const IAdapter&) = default;
};

class IAdapterFactory {
 public:
  virtual ~IAdapterFactory() = default;

  virtual AdapterDescriptor descriptor() const = 0;
  virtual ProbeEvidence probe(const std::string& capability) const = 0;
  // `context` is the running system's adapter-context slot; the result may be null.
  virtual std::unique_ptr<IAdapter> create(const AdapterSpec& spec,
                                           AdapterContext* const* context) = 0;

 protected:
  IAdapterFactory() = default;
  IAdapterFactory(const IAdapterFactory&) = default;
  IAdapterFactory& operator=(const IAdapterFactory&) = default;
};

}  // namespace Pelorin::Core::Orchestration
